#include "base/web_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace velkor;

namespace {

std::vector<std::uint8_t> compress(std::string_view plain)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
    out.resize(size);
    return out;
}

std::string text_of(const std::optional<ServedFile>& file)
{
    return file ? std::string(file->bytes.begin(), file->bytes.end()) : std::string("<nothing>");
}

// A small table shaped like the real one, plus a corrupt entry.
class FixtureTable : public ::testing::Test {
protected:
    FixtureTable()
    {
        m_page = compress("PAGE");
        m_script = compress(std::string(10000, 'x') + "SCRIPT"); // spans several 4 KiB blocks
        m_logo = compress("LOGO");
        m_nested = compress("NESTED");
        m_corrupt = { 0x1b, 0xff, 0x00, 0x12, 0x34 };
        m_files = {
            { "/index.html", m_page, "text/html" },
            { "/assets/index-C37P_i6y.js", m_script, "text/javascript" },
            { "/logo.svg", m_logo, "image/svg+xml" },
            { "/docs/index.html", m_nested, "text/html" },
            { "/broken.js", m_corrupt, "text/javascript" },
        };
        m_assets = { m_files, {} };
    }

    std::vector<std::uint8_t> m_page, m_script, m_logo, m_nested, m_corrupt;
    std::vector<EmbeddedFile> m_files;
    EmbeddedAssets m_assets;
};

} // namespace

TEST_F(FixtureTable, ServesByTheFourTries)
{
    struct Case {
        const char* path;
        const char* expected;
        const char* content_type;
    };
    const Case cases[] = {
        { "index.html", "PAGE", "text/html" },
        { "/index.html", "PAGE", "text/html" },
        { "/", "PAGE", "text/html" },
        { "", "PAGE", "text/html" },
        { "/logo.svg", "LOGO", "image/svg+xml" },
        { "/logo.svg/", "LOGO", "image/svg+xml" }, // one trailing slash is dropped
        { "/logo", "PAGE", "text/html" }, // neither /logo, /logo.html nor /logo/index.html exists
        { "/docs", "NESTED", "text/html" }, // third try
        { "/docs/", "NESTED", "text/html" },
        { "/assets/index%2DC37P_i6y.js", nullptr, "text/javascript" }, // decoded before the lookup
        { "/Index.html", "PAGE", "text/html" }, // letter case counts: answered by the last try
        { "/icons/128x128.png", "PAGE", "text/html" },
        { "/broken.js", "PAGE", "text/html" }, // a stream that does not decode counts as not found
        { "/%ZZ", "PAGE", "text/html" },
    };
    for (const auto& c : cases) {
        auto served = serve_web_path(m_assets, c.path);
        ASSERT_TRUE(served) << c.path;
        if (c.expected) {
            EXPECT_EQ(text_of(served), c.expected) << c.path;
        } else {
            EXPECT_TRUE(text_of(served).ends_with("SCRIPT")) << c.path;
        }
        EXPECT_EQ(served->content_type, c.content_type) << c.path;
    }
}

TEST_F(FixtureTable, LookupIsExactAndDecompressesAfresh)
{
    auto first = lookup_web_file(m_assets, "/assets/index-C37P_i6y.js");
    auto second = lookup_web_file(m_assets, "/assets/index-C37P_i6y.js");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 10006u);
    EXPECT_EQ(*first, *second);
    EXPECT_FALSE(lookup_web_file(m_assets, "index.html")); // keys begin with "/"
    EXPECT_FALSE(lookup_web_file(m_assets, "/broken.js"));
}

#ifdef VELKOR_HAVE_WEBFILES
TEST(EmbeddedWebFiles, HoldTheFiveFilesOfTheWebBuild)
{
    const auto& assets = embedded_web_assets();
    ASSERT_EQ(assets.files.size(), 5u);
    int scripts = 0, styles = 0;
    for (const auto& file : assets.files) {
        scripts += file.key.starts_with("/assets/index-") && file.key.ends_with(".js");
        styles += file.key.starts_with("/assets/index-") && file.key.ends_with(".css");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
    ASSERT_EQ(assets.global_script_hashes.size(), 1u);
    EXPECT_EQ(assets.global_script_hashes[0].size(), 53u);
}

TEST(EmbeddedWebFiles, ThePageHasItsStructure)
{
    auto page = serve_web_path(embedded_web_assets(), "/");
    ASSERT_TRUE(page);
    std::string html(page->bytes.begin(), page->bytes.end());
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(html.find("lang=\"ar\""), std::string::npos);
    EXPECT_NE(html.find("dir=\"rtl\""), std::string::npos);
    EXPECT_NE(html.find("<title>فيلكور - متتبع الوقت</title>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/logo.svg\""), std::string::npos);
    EXPECT_NE(html.find("class=\"bg-surface-muted text-text font-sans\""), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    auto script = html.find("<script type=\"module\" crossorigin src=\"/assets/index-");
    auto style = html.find("<link rel=\"stylesheet\" crossorigin href=\"/assets/index-");
    ASSERT_NE(script, std::string::npos);
    ASSERT_NE(style, std::string::npos);
    EXPECT_LT(script, style);
}

TEST(EmbeddedWebFiles, TheApplicationImageIsServedByteForByte)
{
    std::ifstream in(VELKOR_SOURCE_DIR "/web/src/assets/128x128.png", std::ios::binary);
    std::vector<std::uint8_t> original { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    ASSERT_FALSE(original.empty());
    const EmbeddedFile* png = nullptr;
    for (const auto& file : embedded_web_assets().files) {
        if (file.key.starts_with("/assets/128x128-") && file.key.ends_with(".png"))
            png = &file;
    }
    ASSERT_NE(png, nullptr);
    auto served = serve_web_path(embedded_web_assets(), png->key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, "image/png");
    EXPECT_EQ(served->bytes, original);
}
#endif
