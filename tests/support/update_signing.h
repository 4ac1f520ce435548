#pragma once
// Update packages for tests: contents, and signing with the real minisign tool: the test-only key pair kept under
// tests/fixtures/updater/, fresh key pairs made in a temporary folder, Base64 as the manifest carries it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::testing {

struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
};

// Package contents that compress hardly at all, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

inline std::string read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string to_base64(std::string_view bytes)
{
    constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned group = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// The key pair that the test builds trust; made for tests only, never for a release.
inline MinisignKey test_only_key(const std::filesystem::path& source_dir)
{
    auto folder = source_dir / "tests" / "fixtures" / "updater";
    return { folder / "test-only-update-key.pub", folder / "test-only-update-key.key" };
}

enum class SignatureFormat { Prehashed, Legacy };

#ifdef VELKOR_UPDATE_FIXTURES
// Windows: the signatures were made on the build machine (tests/tools/sign-update-fixtures), where the
// minisign tool runs; these look up the one made for the same key, package, format and comment.

// The contents of the package that was signed ahead.
inline std::string signed_package_contents()
{
    return read_whole_file(std::filesystem::path(VELKOR_UPDATE_FIXTURES) / "package.bin");
}

inline MinisignKey generate_key(const std::filesystem::path&, const std::string& name)
{
    auto folder = std::filesystem::path(VELKOR_UPDATE_FIXTURES);
    return { folder / (name + ".pub"), folder / (name + ".key") };
}

inline std::string sign_package(const std::filesystem::path& package, const MinisignKey& key,
    const std::string& trusted_comment, SignatureFormat format = SignatureFormat::Prehashed)
{
    auto folder = std::filesystem::path(VELKOR_UPDATE_FIXTURES);
    auto name = package.filename();
    if (read_whole_file(package) != read_whole_file(folder / name))
        throw std::runtime_error("no signature was made ahead for these contents of " + name.string());
    std::string hex;
    for (unsigned char c : trusted_comment) {
        const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    auto signature = key.secret_file.stem().string() + (format == SignatureFormat::Legacy ? ".legacy." : ".prehashed.")
        + hex + "." + name.string() + ".minisig";
    return read_whole_file(folder / signature);
}
#else
inline std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline void run_tool(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Package contents that compress hardly at all.
inline std::string signed_package_contents()
{
    return random_bytes(200'000, 7);
}

inline MinisignKey generate_key(const std::filesystem::path& folder, const std::string& name)
{
    MinisignKey key { folder / (name + ".pub"), folder / (name + ".key") };
    run_tool("minisign -G -f -W -p " + shell_quoted(key.public_file.string()) + " -s "
        + shell_quoted(key.secret_file.string()));
    return key;
}

// The signature file's text for `package`.
inline std::string sign_package(const std::filesystem::path& package, const MinisignKey& key,
    const std::string& trusted_comment, SignatureFormat format = SignatureFormat::Prehashed)
{
    auto signature_file = package.string() + ".minisig";
    run_tool(std::string("minisign -S ") + (format == SignatureFormat::Legacy ? "-l " : "") + "-s "
        + shell_quoted(key.secret_file.string()) + " -x " + shell_quoted(signature_file) + " -t "
        + shell_quoted(trusted_comment) + " -m " + shell_quoted(package.string()));
    auto text = read_whole_file(signature_file);
    std::filesystem::remove(signature_file);
    return text;
}
#endif

// The Base64 of the public-key file, as the program's `pubkey` setting holds it.
inline std::string public_key_base64(const MinisignKey& key)
{
    return to_base64(read_whole_file(key.public_file));
}

} // namespace velkor::testing
