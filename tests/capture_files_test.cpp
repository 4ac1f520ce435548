// Capture files in the real per-user data folder, end to end: capture every display, read each file
// back, delete it. Under Wine the folder lies in a profile named in Arabic letters with the ANSI code
// page 1256, so every file operation here goes through a path that a narrow call would get wrong.

#include "base/utf8.h"
#include "capture/capture.h"
#include "platform/data_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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
            { folder + ".\\captures\\capture-x-0.bin", false }, // a trailing dot names the same folder on Windows
            { folder + " \\captures\\capture-x-0.bin", false }, // and so does a trailing space
            { path_to_utf8(m_data_dir.parent_path()) + "\\COM~1.VEL\\captures\\x.bin", false }, // a short name
        });
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto guard = ensure_in_captures_folder(m_app, c.path);
        EXPECT_EQ(guard.ok(), c.allowed) << (guard.ok() ? "" : guard.error().display_text());
    }
}

} // namespace
} // namespace velkor
