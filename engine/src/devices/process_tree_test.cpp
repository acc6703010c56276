#include "engine/src/devices/process_tree.h"

#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tolvenbridge {
namespace {

TEST(ProcessTree, TheParentIsReadPastTheCommand) {
    struct Row {
        const char* name;
        std::string stat;
        std::optional<uint32_t> parent;
    };
    const Row rows[] = {
        {"plain", "4242 (paplay) S 4200 4242 4100 0 -1", 4200u},
        {"a command with spaces and parentheses", "77 (a) b) (c) R 1 77 77", 1u},
        {"a command that fakes the fields", "77 (x) S 5 ) S 9 9", 9u},
        {"the parent last", "5 (init) S 0", 0u},
        {"no closing parenthesis", "5 (init S 1 2", std::nullopt},
        {"a state longer than a letter", "5 (init) SS 1 2", std::nullopt},
        {"no parent", "5 (init) S ", std::nullopt},
        {"a parent that is no number", "5 (init) S x1 2", std::nullopt},
        {"a parent with trailing garbage", "5 (init) S 12x 2", std::nullopt},
        {"a parent too large", "5 (init) S 99999999999 2", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parent_in_stat(r.stat), r.parent);
    }
}

// A /proc of the test's own: each process a folder with a stat file.
class FakeProc {
public:
    void add(uint32_t pid, const std::string& stat) {
        const std::string folder = dir.file(std::to_string(pid));
        ::mkdir(folder.c_str(), 0700);
        std::ofstream(folder + "/stat") << stat;
    }
    void child(uint32_t pid, uint32_t parent) {
        add(pid, std::to_string(pid) + " (p) S " + std::to_string(parent) + " 1 1 0");
    }
    std::string root() const { return dir.path(); }

    libkvel::TempDir dir;
};

TEST(ProcessTree, AWalkUpTheParentsEndsWithinItsBound) {
    FakeProc proc;
    proc.child(10, 1);
    proc.add(20, "20 (a) (b) S 10 1 1");
    proc.child(30, 20);
    proc.add(40, "nonsense");
    proc.child(50, 50);
    proc.child(70, 71);
    proc.child(71, 70);
    proc.child(1000, 1);
    // A chain of exactly the bound below 1000, then one more.
    for (uint32_t i = 1; i <= kProcessTreeDepth + 1; ++i) proc.child(1000 + i, 1000 + i - 1);
    struct Row {
        const char* name;
        uint32_t root;
        uint32_t pid;
        bool in;
    };
    const Row rows[] = {
        {"the root itself", 10, 10, true},
        {"a grandchild", 10, 30, true},
        {"a parent is not in its child's tree", 20, 10, false},
        {"a stat of another shape", 10, 40, false},
        {"a process that is not there", 10, 60, false},
        {"its own parent", 10, 50, false},
        {"parents in a loop", 10, 70, false},
        {"at the depth bound", 1000, 1000 + kProcessTreeDepth, true},
        {"past the depth bound", 1000, 1000 + kProcessTreeDepth + 1, false},
        {"pid 0", 10, 0, false},
        {"root 0", 0, 10, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(in_process_tree(r.root, r.pid, proc.root()), r.in);
    }
}

TEST(ProcessTree, TheSystemsTableIsRead) {
    const auto self = static_cast<uint32_t>(::getpid());
    const auto parent = static_cast<uint32_t>(::getppid());
    EXPECT_TRUE(in_process_tree(self, self));
    EXPECT_TRUE(in_process_tree(parent, self));
    EXPECT_FALSE(in_process_tree(self, parent));
}

}  // namespace
}  // namespace tolvenbridge
