// Capture files in the real per-user data folder, end to end: capture every display, read each file
// back, delete it; and the sweep of partial files that captures cut short leave. Under Wine the folder lies in a
// profile whose Arabic name has a letter that the ANSI code page 1256 cannot spell, so every file operation here goes
// through a path that a narrow call would get wrong.

#include "base/utf8.h"
#include "capture/capture.h"
#include "platform/data_dir.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velkor {
namespace {

namespace fs = std::filesystem;

class CaptureFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto folder = platform::app_data_dir(kAppIdentifier);
        ASSERT_TRUE(folder.ok()) << folder.error();
        m_data_dir = *folder;
        m_app = AppHandle(m_data_dir);
    }

    fs::path m_data_dir;
    AppHandle m_app;
};

TEST_F(CaptureFilesTest, TheDataFolderIsTheUsersOwn)
{
#ifdef _WIN32
    const wchar_t* roaming = _wgetenv(L"APPDATA");
    ASSERT_NE(roaming, nullptr);
    EXPECT_EQ(m_data_dir, fs::path(roaming) / "com.velkor.tracker.pro");
#else
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);
    EXPECT_EQ(m_data_dir, fs::path(data_home) / "com.velkor.tracker.pro");
#endif
}

TEST_F(CaptureFilesTest, EveryDisplayIsWrittenReadBackAndDeletedThroughItsPath)
{
    auto captured = capture_screenshot(m_app, true);
    ASSERT_TRUE(captured.ok()) << captured.error().display_text();
    ASSERT_FALSE(captured->captures.empty());
    for (const auto& item : captured->captures) {
        SCOPED_TRACE(item.path);
        // The path comes back as UTF-8 text naming the file that exists.
        const fs::path file = path_from_utf8(item.path);
        EXPECT_EQ(file.parent_path(), m_data_dir / "captures");
        ASSERT_TRUE(fs::exists(file));
        EXPECT_GT(item.width, 0u);
        EXPECT_GT(item.height, 0u);

        auto png = read_capture_file(m_app, item.path);
        ASSERT_TRUE(png.ok()) << png.error().display_text();
        EXPECT_EQ(fs::file_size(file), png->size() + 28);
        EXPECT_EQ(capture_detail::sha256_hex(*png), item.sha256);

        ASSERT_TRUE(delete_capture(item.path, m_app).ok());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_capture_file(m_app, item.path).error().display_text(),
            "capture not supported: capture file not found or was deleted");
    }
}

TEST_F(CaptureFilesTest, TheGuardTakesTheFolderOnlyInEveryNotation)
{
    const std::string inside = path_to_utf8(m_data_dir / "captures" / "capture-x-0.bin");
    const std::string outside = path_to_utf8(m_data_dir.parent_path() / "elsewhere.bin");
    struct Case {
        std::string path;
        bool allowed;
    };
    std::vector<Case> cases {
        { inside, true }, { path_to_utf8(m_data_dir / "captures" / ".." / ".." / "elsewhere.bin"), false },
        { outside, false }, { path_to_utf8(m_data_dir / "queue.db"), false }, // beside the captures
    };
#ifdef _WIN32
    const std::string folder = path_to_utf8(m_data_dir);
    std::string drive_swapped = folder;
    drive_swapped[0] = drive_swapped[0] == 'Z' || drive_swapped[0] == 'z' ? 'D' : 'Z';
    std::string lower_drive = inside;
    lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_drive[0])));
    cases.insert(cases.end(),
        {
            { lower_drive, true }, // drive letters compare without case
            { "\\\\?\\" + inside, true }, // the extended-length form of the same path
            { drive_swapped + "\\captures\\capture-x-0.bin", false }, // another drive
            { "\\\\server\\share\\com.velkor.tracker.pro\\captures\\capture-x-0.bin", false },
            { "\\\\?\\UNC\\server\\share\\capture-x-0.bin", false },
            // Windows drops a trailing dot or space: the system resolves these to the folder itself.
            { folder + ".\\captures\\capture-x-0.bin", true }, // a trailing dot
            { folder + " \\captures\\capture-x-0.bin", true }, // a trailing space
            // A short name, not the folder's under Wine.
            { path_to_utf8(m_data_dir.parent_path()) + "\\COM~1.VEL\\captures\\x.bin", false },
        });
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto guard = ensure_in_captures_folder(m_app, c.path);
        EXPECT_EQ(guard.ok(), c.allowed) << (guard.ok() ? "" : guard.error().display_text());
    }
}

// Only the partial files of captures cut short go, once nobody has written to them for an hour: not a
// capture being written, not a finished capture, not another file or folder.
TEST(PartialCaptures, OnlyPartialFilesUnwrittenForAnHourAreSwept)
{
    using namespace std::chrono_literals;
    velkor::testing::TempDir data;
    const fs::path folder = data.path() / "captures";
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* name;
        std::chrono::minutes age;
        bool swept;
    };
    const Case cases[] = {
        { ".capture-0123456789abcdef.part", 61min, true },
        { ".capture-00000000000000ff.part", 60min, true },
        { ".capture-fedcba9876543210.part", 24h, true },
        { ".capture-1111111111111111.part", 59min, false },
        { ".capture-2222222222222222.part", 0min, false },
        { "capture-2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae-0.bin", 48h, false },
        { ".capture-3333333333333333.bin", 48h, false },
        { "notes.part", 48h, false },
        { ".capture-4444444444444444.part.bak", 48h, false },
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.name) << "partial";
        fs::last_write_time(folder / c.name, now - c.age);
    }
    // A capture being written right now, its file still open.
    std::ofstream running(folder / ".capture-5555555555555555.part", std::ios::binary);
    running << "written as the strips come";
    running.flush();
    fs::create_directory(folder / ".capture-6666666666666666.part");
    std::error_code ignored; // not every system dates a folder back
    fs::last_write_time(folder / ".capture-6666666666666666.part", now - 48h, ignored);

    capture_detail::sweep_partial_captures(folder, now);

    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::exists(folder / ".capture-5555555555555555.part"));
    EXPECT_TRUE(fs::is_directory(folder / ".capture-6666666666666666.part"));
    // No captures folder yet: nothing to do, and nothing fails.
    capture_detail::sweep_partial_captures(data.path() / "missing", now);
}

#ifdef _WIN32
// Through links that tests/support/wine-capture-links.sh made on the host side of the prefix, which
// std::filesystem here does not see: only what a path reaches through the system counts.
TEST_F(CaptureFilesTest, LinksCountByWhereTheyLead)
{
    const fs::path captures = m_data_dir / "captures";
    ASSERT_TRUE(fs::exists(captures / "link-out-folder")) << "the links come from the wine_capture_links test";
    const std::vector<std::uint8_t> png { 137, 80, 78, 71, 13, 10, 26, 10, 'l', 'i', 'n', 'k' };
    auto sealed = encrypt_capture(png);
    ASSERT_TRUE(sealed.ok()) << sealed.error().display_text();
    // What the links lead to: a sealed file beside the captures (a read of it would succeed), three inside.
    const fs::path beside = m_data_dir / "beside.bin";
    for (const fs::path& file :
        { beside, captures / "sealed.bin", captures / "kept.bin", captures / "folder" / "sealed.bin" }) {
        std::ofstream out(file, std::ios::binary);
        for (const auto* part : { &sealed->nonce, &sealed->ciphertext })
            out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size()));
        ASSERT_TRUE(out.good()) << path_to_utf8(file);
    }

    struct Case {
        fs::path path;
        bool admitted;
    };
    const Case cases[] = {
        { captures / "link-out-folder" / "beside.bin", false }, // a folder link to the data folder
        { captures / "link-out-folder" / "later.bin", false },
        { captures / "link-out-file", false },
        { captures / "link-out-of-prefix" / "secret.bin", false }, // another drive
        { m_data_dir / "link-to-capture", false }, // its deletion would remove a name beside the captures
        { captures / "link-loop", false }, // where it leads cannot be known
        { captures / "link-in-file", true },
        { captures / "link-in-folder" / "sealed.bin", true },
    };
    for (const auto& c : cases) {
        const std::string path = path_to_utf8(c.path);
        SCOPED_TRACE(path);
        auto read = read_capture_file(m_app, path);
        auto deleted = delete_capture(path, m_app);
        if (c.admitted) {
            ASSERT_TRUE(read.ok()) << read.error().display_text();
            EXPECT_EQ(*read, png);
            EXPECT_TRUE(deleted.ok()) << deleted.error().display_text();
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display_text(), "capture not supported: attempted to access path outside app data dir");
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(
            deleted.error().display_text(), "capture not supported: attempted to access path outside app data dir");
    }
    // Nothing outside was touched, nor the file that the outside link leads to.
    EXPECT_EQ(fs::file_size(beside), png.size() + 28);
    EXPECT_TRUE(fs::exists(captures / "link-out-of-prefix" / "secret.bin"));
    EXPECT_TRUE(fs::exists(m_data_dir / "link-to-capture"));
    // Deleting through a file link removes the link on Windows and its target under Wine: either way the
    // name no longer reads.
    EXPECT_EQ(read_capture_file(m_app, path_to_utf8(captures / "link-in-file")).error().display_text(),
        "capture not supported: capture file not found or was deleted");
    EXPECT_FALSE(fs::exists(captures / "folder" / "sealed.bin"));
}
#endif

} // namespace
} // namespace velkor
