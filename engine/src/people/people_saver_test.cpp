#include "engine/src/people/people_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using testing::fixed_person_key;
using testing::peer_of;
using testing::RecordingNode;

// Long enough never to run out on a loaded machine; only a fault waits it
// out.
constexpr auto kHang = std::chrono::seconds(30);

// A write held at a gate until the test opens it, then written for real;
// it remembers the name of every store it was handed, in order.
class Gate {
public:
    PeopleSaver::Write write() {
        return [this](const std::string& path, const PeopleStore& store) {
            {
                std::unique_lock lock(mutex_);
                ++entered_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
                names_.push_back(store.name);
            }
            return save_people(path, store);
        };
    }
    // True once n writes have reached the gate.
    bool reached(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHang, [&] { return entered_ >= n; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t entered_ = 0;
    bool open_ = false;
    std::vector<std::string> names_;
};

std::string name_on_disk(const std::string& path) {
    const LoadedPeople loaded = load_people(path);
    return loaded.store ? loaded.store->name : std::string("(nothing)");
}

// The store a saver snapshots, changed by the test as an owner would.
class Held {
public:
    PeopleSaver::Take take() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++taken_;
            return store_;
        };
    }
    void rename(const std::string& name) {
        std::lock_guard lock(mutex_);
        store_.name = name;
    }
    int taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    std::mutex mutex_;
    PeopleStore store_ = new_store("");
    int taken_ = 0;
};

TEST(PeopleSaver, SavesRunInOrderAndThoseMadeDuringAWriteShareOneSnapshot) {
    libkvel::TempDir dir;
    Gate gate;
    Held held;
    PeopleSaver saver(dir.file("people.json"), held.take(), gate.write());
    held.rename("a");
    saver.save();
    ASSERT_TRUE(gate.reached(1));
    // Made while "a" is being written: one snapshot after it covers them.
    uint64_t last = 0;
    for (const char* name : {"b", "c", "d"}) {
        held.rename(name);
        last = saver.save();
    }
    gate.open();
    saver.wait_for(last);
    EXPECT_EQ(gate.names(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(held.taken(), 2);
    EXPECT_EQ(name_on_disk(dir.file("people.json")), "d");
    // A save after the writes ran dry is written on its own.
    held.rename("e");
    saver.save();
    saver.flush();
    EXPECT_EQ(gate.names(), (std::vector<std::string>{"a", "d", "e"}));
    EXPECT_EQ(name_on_disk(dir.file("people.json")), "e");
}

TEST(PeopleSaver, StoppingDuringAWriteWritesTheNewestStore) {
    libkvel::TempDir dir;
    Gate gate;
    Held held;
    auto saver = std::make_unique<PeopleSaver>(dir.file("people.json"), held.take(), gate.write());
    held.rename("old");
    saver->save();
    ASSERT_TRUE(gate.reached(1));
    held.rename("newer");
    saver->save();
    held.rename("newest");
    saver->save();
    std::thread stop([&] { saver.reset(); });
    gate.open();
    stop.join();
    EXPECT_EQ(gate.names(), (std::vector<std::string>{"old", "newest"}));
    EXPECT_EQ(name_on_disk(dir.file("people.json")), "newest");
}

TEST(PeopleSaver, WithoutAPathNothingIsTakenOrWrittenAndNobodyWaits) {
    Gate gate;
    gate.open();
    Held held;
    {
        PeopleSaver saver("", held.take(), gate.write());
        EXPECT_EQ(saver.save(), 0u);
        saver.wait_for(1);
        saver.flush();
    }
    EXPECT_EQ(held.taken(), 0);
    EXPECT_TRUE(gate.names().empty());
}

// The people logic with its store written through a gate, and another
// device of the same person that sends it store syncs.
// The gate outlives it.
struct GatedDevice {
    GatedDevice(const std::string& folder, Gate& gate)
        : gate(gate), logic(config(folder), {}, fixed_person_key(1), new_store("me"), node) {
        node.own = peer_of(0xA1);
    }
    PeopleLogicConfig config(const std::string& folder) {
        PeopleLogicConfig c{folder, "device", 600};
        c.write_store = gate.write();
        return c;
    }
    // A sync from the own other device that renames the person.
    libkvel::Bytes sync_naming(const std::string& name) {
        PeopleStore newer;
        {
            std::lock_guard lock(logic.mutex());
            newer = logic.state_locked().store;
        }
        newer.name = name;
        newer.name_at += 100;
        return *write_store_sync(people_json_text(newer, false));
    }
    libkvel::Bytes other_hello() {
        PeopleStore store = new_store("laptop");
        return hello_message(fixed_person_key(1), other, store);
    }

    Gate& gate;
    RecordingNode node;
    const libkvel::PeerId other = peer_of(0xA2);
    PeopleLogic logic;
};

TEST(PeopleSaving, AWriteHeldAtTheGateHoldsNoOwnersCall) {
    libkvel::TempDir dir;
    Gate gate;
    GatedDevice me(dir.path(), gate);
    me.logic.on_message(me.other, me.other_hello());
    // The merge's save reaches the gate; the message's handling returns.
    auto message = std::async(std::launch::async, [&] { me.logic.on_message(me.other, me.sync_naming("first")); });
    ASSERT_TRUE(me.gate.reached(1));
    EXPECT_EQ(message.wait_for(kHang), std::future_status::ready);
    // The owner's calls go through while the write waits, and so does the
    // next change.
    auto owner = std::async(std::launch::async, [&] {
        me.logic.set_name("second");
        return me.logic.name();
    });
    const bool answered = owner.wait_for(kHang) == std::future_status::ready;
    me.gate.open();
    ASSERT_TRUE(answered);
    EXPECT_EQ(owner.get(), "second");
    me.logic.wait_for_saves();
    EXPECT_EQ(me.gate.names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(name_on_disk(dir.file("people.json")), "second");
}

TEST(PeopleSaving, StoppingDuringASaveWritesTheNewestStore) {
    libkvel::TempDir dir;
    Gate gate;
    auto me = std::make_unique<GatedDevice>(dir.path(), gate);
    me->logic.set_name("first");
    ASSERT_TRUE(gate.reached(1));
    me->logic.set_name("second");
    me->logic.set_name("third");
    std::thread stop([&] { me.reset(); });
    gate.open();
    stop.join();
    EXPECT_EQ(name_on_disk(dir.file("people.json")), "third");
}

}  // namespace
}  // namespace tolvenbridge
