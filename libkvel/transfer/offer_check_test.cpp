#include "libkvel/transfer/offer_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace libkvel::transfer {
namespace {

using namespace std::string_literals;

TEST(OfferCheckTest, SafeManifestPaths) {
    const struct {
        std::string path;
        bool safe;
    } rows[] = {
        {"a/b", true},
        {"..a/b", true},
        {"a/.b", true},
        {"ab:c", true},  // a colon that is not the second character
        {"a\\b", true},
        {"a/../b", false},
        {"/etc/x", false},
        {"\\x", false},
        {"C:x", false},
        {"a//b", false},
        {"a\\/b", false},
        {"a/", false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/./b", false},
        {"a\\..", false},
        {"a\0b"s, false},
        {"a/b\0"s, false},
        {"\0"s, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_safe_manifest_path(row.path), row.safe) << "'" << row.path << "'";
    }
}

TEST(OfferCheckTest, JoinedPathStaysInsideTheDestination) {
    const struct {
        std::string destination;
        std::string path;
        std::optional<std::string> joined;
    } rows[] = {
        {"/in", "a/b", "/in/a/b"},
        {"/in/", "a\\b", "/in/a/b"},
        {"/in", "a/../b", "/in/a/../b"},
        {"/in", "/x", "/in/x"},  // the joining drops the leading separator
        {"rel", "x", "rel/x"},
        {"", "x", "x"},
        {"../up", "x", "../up/x"},
        {"/in", "../x", std::nullopt},
        {"/in", "a/../../x", std::nullopt},
        {"/in", "..\\x", std::nullopt},
        {"/in", "a/..", std::nullopt},  // the destination itself is not inside
        {"/in", ".", std::nullopt},
        {"/in", "", std::nullopt},
        {"../up", "../../x", std::nullopt},
        {"", "../x", std::nullopt},
        {"../..", "../x", std::nullopt},
        {"/in", "x\0/../../../etc/passwd"s, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(join_inside(row.destination, row.path), row.joined) << row.destination << " + " << row.path;
    }
}

TEST(OfferCheckTest, PathLiesWithinAFolder) {
    const struct {
        std::string path;
        std::string folder;
        bool within;
    } rows[] = {
        {"/c/.partial/x.part", "/c/.partial", true},
        {"/c/.partial", "/c/.partial/", true},  // the folder itself
        {"/c/./.partial//x", "/c/.partial", true},
        {"/c/d/../.partial/x", "/c/.partial", true},
        {"/c/.partialx", "/c/.partial", false},  // a longer name is another folder
        {"/c/.partial/../x", "/c/.partial", false},
        {"/c/x", "/c/.partial", false},
        {"/c", "/c/.partial", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lies_within(row.path, row.folder), row.within) << row.path << " in " << row.folder;
    }
}

TEST(OfferCheckTest, ManifestRules) {
    using P = OfferProblem;
    const struct {
        const char* name;
        OfferMessage offer;
        std::optional<P> problem;
        size_t entry = 0;
    } rows[] = {
        {"single file", {1, false, 5, "f", {{"f", 5}}}, std::nullopt},
        {"single file path is not tested", {1, false, 5, "x", {{"../x", 5}}}, std::nullopt},
        {"empty single file", {1, false, 0, "f", {{"f", 0}}}, std::nullopt},
        {"directory", {1, true, 7, "d", {{"a/b", 3}, {"c", 4}}}, std::nullopt},
        {"zero-file directory", {1, true, 0, "d", {}}, std::nullopt},
        {"largest total", {1, true, UINT64_MAX, "d", {{"a", UINT64_MAX - 1}, {"b", 1}}}, std::nullopt},
        {"single-file offer of no file", {1, false, 0, "f", {}}, P::NotOneFile},
        {"single-file offer of two files", {1, false, 2, "f", {{"a", 1}, {"b", 1}}}, P::NotOneFile},
        {"sizes sum below the total", {1, true, 8, "d", {{"a", 3}, {"b", 4}}}, P::SizeMismatch},
        {"sizes sum above the total", {1, true, 6, "d", {{"a", 3}, {"b", 4}}}, P::SizeMismatch},
        {"single file above the total", {1, false, 4, "f", {{"f", 5}}}, P::SizeMismatch},
        {"zero-file directory with a total", {1, true, 1, "d", {}}, P::SizeMismatch},
        // Wrapped, these sum to 2: an unchecked sum would match.
        {"sizes overflow", {1, true, 2, "d", {{"a", UINT64_MAX}, {"b", 3}}}, P::SizeMismatch},
        {"unsafe path named by position", {1, true, 2, "d", {{"a", 1}, {"b/../../c", 1}, {"/x", 0}}},
         P::UnsafePath, 1},
        {"unsafe path before a size mismatch", {1, true, 99, "d", {{"a//b", 1}}}, P::UnsafePath, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<OfferRefusal> refusal = check_manifest(row.offer);
        ASSERT_EQ(refusal.has_value(), row.problem.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->problem, *row.problem);
        if (*row.problem == P::UnsafePath) {
            EXPECT_EQ(refusal->entry, row.entry);
        }
    }
}

}  // namespace
}  // namespace libkvel::transfer
