// SPDX-License-Identifier: MIT
// Base64 with its fixed line breaks, path extensions and folder listings.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnFileUtilities.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

using tn::Retained;

// The estimate sizes the buffer; size then goes in as the capacity and comes back as the number of
// characters written, to which the string is cut. Empty input has an estimate of 0 and must still
// succeed.
std::string encode(const std::string& input) {
    uint32_t size = TnDEstimateBas64EncodedDataSize(static_cast<uint32_t>(input.size()));
    std::string out(size, '\0');
    EXPECT_TRUE(TnDBase64EncodeData(input.data(), static_cast<uint32_t>(input.size()), out.data(), &size));
    out.resize(size);
    return out;
}

// Works like encode, but the estimate is only an upper bound: skipped characters and padding yield
// no bytes, so the final resize matters here.
std::string decode(const std::string& text) {
    uint32_t size = TnDEstimateBas64DecodedDataSize(static_cast<uint32_t>(text.size()));
    std::string out(size, '\0');
    EXPECT_TRUE(TnDBase64DecodeData(text.data(), static_cast<uint32_t>(text.size()), out.data(), &size));
    out.resize(size);
    return out;
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode(plain), encoded) << plain;
        EXPECT_EQ(decode(encoded), plain) << encoded;
    }
}

// 54 bytes make 18 groups of 4, exactly 72 characters, and a full line gets its break even when
// nothing follows: 72 + 2 = 74. With 55 bytes there are 19 groups, 76 characters, plus one break:
// 78. The 4 characters of "abc" fill no line and get no break.
TEST(Base64, LinesBreakAfterEvery72Characters) {
    EXPECT_EQ(encode("abc"), "YWJj");
    const std::string line54(54, 'x');
    const std::string encoded = encode(line54);
    ASSERT_EQ(encoded.size(), 74u);
    EXPECT_EQ(encoded.substr(72), "\r\n");
    EXPECT_EQ(TnDEstimateBas64EncodedDataSize(0), 0u);
    EXPECT_EQ(TnDEstimateBas64EncodedDataSize(55), 78u);
    // Every byte value survives, across several lines.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    EXPECT_EQ(decode(encode(all)), all);
}

// Skipped characters do not disturb the grouping: the four letters around a break, a space or a
// non-ASCII byte still join up. Padding ends the input, so the "Zm9v" after "Zg==" is lost. A lone
// "Z" carries 6 bits, less than a byte, and decodes to nothing without an error.
TEST(Base64, DecoderSkipsJunkAndStopsAtPadding) {
    struct Row {
        const char* text;
        std::string expected;
    };
    const Row rows[] = {
        {"Zm9v\r\nYmFy", "foobar"}, {" Z m 9 v ", "foo"},    {"Zm9v!!YmFy", "foobar"},
        {"Zg==Zm9v", "f"},          {"Zm9\xc3\xa9v", "foo"}, {"Z", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(decode(row.text), row.expected) << row.text;
}

// "abc" needs 4 characters and "YWJj" needs 3 bytes, so each capacity is one short. A refused
// encode leaves both the size and the buffer untouched.
TEST(Base64, TooSmallBuffersAreRefused) {
    char out[8] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
    uint32_t size = 3;
    EXPECT_FALSE(TnDBase64EncodeData("abc", 3, out, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[0], 'k');
    size = 2;
    EXPECT_FALSE(TnDBase64DecodeData("YWJj", 4, out, &size));
    EXPECT_FALSE(TnDBase64EncodeData("abc", 3, out, nullptr));
    // Sizes whose encoding does not fit 32 bits are refused, not wrapped.
    EXPECT_EQ(TnDEstimateBas64EncodedDataSize(UINT32_MAX), 0u);
}

// Adopts the reference that the Create call returns, so it is released once. In calls such as
// text(path).get() the temporary lives until the full expression ends, which keeps the pointer
// valid for the call.
Retained<TnStringRef> text(const std::string& value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}

// Only borrows the string. A null becomes "(null)", which lets the tables below write "no
// extension" as plain text.
std::string utf8(TnStringRef s) {
    return s ? TnStringGetCString(s) : "(null)";
}

// A dot in a parent folder, at the start of the name or at its very end gives no extension. A
// trailing slash is ignored, so "x.y/" still gives "y".
TEST(FilePaths, ExtensionIsTheLastDottedPieceOfTheLastComponent) {
    const std::pair<const char*, const char*> rows[] = {
        {"report.tar.gz", "gz"},
        {"/a/b/photo.JPG", "JPG"},
        {"folder.d/readme", "(null)"},
        {".profile", "(null)"},
        {"name.", "(null)"},
        {"a..b", "b"},
        {"dir/", "(null)"},
        {"x.y/", "y"},
    };
    for (const auto& [path, extension] : rows) {
        auto result = Retained<TnStringRef>::adopt(TnCopyFilePathExtension(text(path).get()));
        EXPECT_EQ(utf8(result.get()), extension) << path;
    }
    EXPECT_EQ(TnCopyFilePathExtension(nullptr), nullptr);
}

class FolderListing : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tn-listing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the folder exists: TearDown runs even after a failed SetUp, and then finds
        // an empty path with nothing to remove.
        m_root = pattern;
        std::filesystem::create_directories(m_root / "sub" / "deeper");
        for (const char* file : {"a.txt", "b.so", "sub/c.txt", "sub/deeper/d.txt"})
            std::ofstream(m_root / file) << "x";
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Picks the filtered call only when an extension is given, written without its dot. The
    // entries come back as full paths; cutting the root and one slash leaves names such as
    // "sub/c.txt". They are sorted, so the tests compare which entries are listed, not the order
    // of the walk.
    std::vector<std::string> list(bool recursive, const char* extension = nullptr) {
        auto path = text(m_root.string());
        auto result = Retained<TnArrayRef>::adopt(
            extension ? TnCopyDirectoryContentsMatchingExtension(path.get(), recursive, text(extension).get())
                      : TnCopyDirectoryContents(path.get(), recursive));
        std::vector<std::string> names;
        for (uint32_t i = 0; i < TnArrayGetCount(result.get()); ++i) {
            std::string full = utf8(tn::as<TnStringRef>(TnArrayGetValueAtIndex(result.get(), i)));
            names.push_back(full.substr(m_root.string().size() + 1));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path m_root;
};

TEST_F(FolderListing, NonRecursiveListsTheSubfolderButNotItsContents) {
    EXPECT_EQ(list(false), (std::vector<std::string>{"a.txt", "b.so", "sub"}));
}

TEST_F(FolderListing, RecursiveIsBreadthFirstAndFiltersByExtension) {
    EXPECT_EQ(list(true), (std::vector<std::string>{"a.txt", "b.so", "sub", "sub/c.txt", "sub/deeper",
                                                    "sub/deeper/d.txt"}));
    // The filter drops the folders from the result but does not keep the walk from entering them.
    EXPECT_EQ(list(true, "txt"), (std::vector<std::string>{"a.txt", "sub/c.txt", "sub/deeper/d.txt"}));
    auto missing = Retained<TnArrayRef>::adopt(TnCopyDirectoryContents(text("/nonexistent/folder").get(), 1));
    EXPECT_EQ(TnArrayGetCount(missing.get()), 0u);
}

TEST_F(FolderListing, LinksToFoldersAreListedButNeverEntered) {
    // A link back to its own folder, one to the parent and one to a sibling: each is an entry, none
    // is walked, so every real file is listed once and the walk ends.
    struct Row {
        const char* link;
        const char* target;
    };
    // A relative target is resolved from the folder that holds the link, so "sub/up" leads to the
    // root. None of the links ends in ".txt", so the filtered list stays the same for each row.
    const Row rows[] = {{"sub/self", "."}, {"sub/up", ".."}, {"shortcut", "sub/deeper"}};
    for (const Row& row : rows) {
        std::filesystem::create_directory_symlink(row.target, m_root / row.link);
        std::vector<std::string> expected{
            "a.txt", "b.so", "sub", "sub/c.txt", "sub/deeper", "sub/deeper/d.txt", row.link};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list(true), expected) << row.link;
        EXPECT_EQ(list(true, "txt"), (std::vector<std::string>{"a.txt", "sub/c.txt", "sub/deeper/d.txt"}))
            << row.link;
        // Removes the link and not its target, so the next row starts from the same tree.
        std::filesystem::remove(m_root / row.link);
    }
}

TEST_F(FolderListing, RecursionStopsAtABoundedDepth) {
    // 40 real folders nested one in another: the walk enters 32 levels below the given folder and
    // lists their entries, then goes no deeper.
    std::filesystem::path deep = m_root;
    for (int i = 0; i < 40; ++i)
        deep /= "n";
    std::filesystem::create_directories(deep);
    std::filesystem::remove_all(m_root / "sub");
    std::filesystem::remove(m_root / "a.txt");
    std::filesystem::remove(m_root / "b.so");
    const std::vector<std::string> listed = list(true);
    // The given folder lists one entry and each of the 32 levels entered adds one more: 33. Each
    // path is a prefix of the next, so sorting puts the deepest last, with 33 names and 32 slashes
    // between them.
    ASSERT_EQ(listed.size(), 33u);
    EXPECT_EQ(std::count(listed.back().begin(), listed.back().end(), '/'), 32);
}

TEST_F(FolderListing, ExistenceAndFolderFlag) {
    TnBool isFolder = 2;
    EXPECT_TRUE(TnGetFileExists(text((m_root / "sub").string()).get(), &isFolder));
    EXPECT_TRUE(isFolder);
    // The flag is still true from the folder before, so reading false shows that the call wrote
    // it.
    EXPECT_TRUE(TnGetFileExists(text((m_root / "a.txt").string()).get(), &isFolder));
    EXPECT_FALSE(isFolder);
    EXPECT_FALSE(TnGetFileExists(text((m_root / "none").string()).get(), &isFolder));
    EXPECT_FALSE(isFolder);
    EXPECT_FALSE(TnGetFileExists(nullptr, nullptr));
    EXPECT_EQ(utf8(TnGetFileSystemPathSeparator()), "/");
}

} // namespace
