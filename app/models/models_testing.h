#pragma once

// Test support for the list models: every row notification a model gives,
// written as a short text ("insert 1", "remove 0", "change 2 []",
// "change 3 [264]", "reset"), so a case states the exact sequence it
// expects; and Qt's model tester watching the model throughout.

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace tolvenbridge::app::testing {

class ModelEvents {
public:
    explicit ModelEvents(QAbstractItemModel* model)
        : tester_(std::make_unique<QAbstractItemModelTester>(
              model, QAbstractItemModelTester::FailureReportingMode::Warning)) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &context_,
                         [this](const QModelIndex&, int first, int last) { add("insert", first, last); });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context_,
                         [this](const QModelIndex&, int first, int last) { add("remove", first, last); });
        QObject::connect(model, &QAbstractItemModel::modelReset, &context_, [this] { events_ << "reset"; });
        QObject::connect(model, &QAbstractItemModel::dataChanged, &context_,
                         [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                             QStringList names;
                             for (int r : roles) names << QString::number(r);
                             QString row = QString::number(from.row());
                             if (to.row() != from.row()) row += "-" + QString::number(to.row());
                             events_ << QStringLiteral("change %1 [%2]").arg(row, names.join(","));
                         });
    }

    // The notifications since the last call.
    QStringList take() {
        QStringList out;
        out.swap(events_);
        return out;
    }

private:
    void add(const char* what, int first, int last) {
        QString text = QString::fromLatin1(what) + " " + QString::number(first);
        if (last != first) text += "-" + QString::number(last);
        events_ << text;
    }

    QObject context_;
    std::unique_ptr<QAbstractItemModelTester> tester_;
    QStringList events_;
};

}  // namespace tolvenbridge::app::testing
