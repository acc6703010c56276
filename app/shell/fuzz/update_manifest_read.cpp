// A manifest body from the update server, with and without a key: nothing
// may be read past the body, and nothing but a body whose signature
// verifies may come back. Versions of any text compare without fault.

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/shell/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge::app;
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (read_manifest(body, std::nullopt)) std::abort();
    UpdateKey key{};
    key[0] = 1;
    if (auto manifest = read_manifest(body, key)) {
        if (manifest->sha256 != manifest->sha256.toLower()) std::abort();
    }
    const QString text = QString::fromUtf8(body);
    if (version_numbers(text).size() < 3) std::abort();
    (void)is_newer(text, current_version());
    return 0;
}
