/*
 * Checks the resources built into the resource-carrier program beside the tests: its version
 * block, its single icon group and its manifest, and that the loader acts on that manifest.
 * ResourceImage maps the carrier as data so resources can be read without running it; bytes copies
 * one resource out and names lists the names of one type. The icon test parses the group directory
 * with little_endian and each PNG header with big_endian_32. The last test runs the carrier
 * through output_of, reads the assembly identity it prints, and checks that this test program gets
 * no such redirection.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "support.hpp"

namespace {

// Every test reads the program of this name in the folder that holds the running test program.
std::filesystem::path carrier() {
  return tarnwick::windows_test::program_beside_tests(L"resource-carrier.exe");
}

// The carrier's resources, mapped without running any of its code.
class ResourceImage {
 public:
  // Loaded as a data file and image resource, so none of its code runs; on failure module_ stays
  // null, which loaded() reports.
  ResourceImage()
      : module_(::LoadLibraryExW(carrier().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ResourceImage(const ResourceImage&) = delete;
  ResourceImage& operator=(const ResourceImage&) = delete;
  ~ResourceImage() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  [[nodiscard]] bool loaded() const { return module_ != nullptr; }

  // Gives an empty string when the resource is absent or cannot be locked, so callers treat empty
  // as missing. The bytes are copied out.
  [[nodiscard]] std::string bytes(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL resource = ::LoadResource(module_, found);
    const auto* data = static_cast<const char*>(::LockResource(resource));
    return data == nullptr ? std::string() : std::string(data, ::SizeofResource(module_, found));
  }

  // The callback pushes each name it is handed into the vector passed through the LONG_PTR and
  // returns TRUE to go on to the next.
  [[nodiscard]] std::vector<const wchar_t*> names(const wchar_t* type) const {
    std::vector<const wchar_t*> found;
    ::EnumResourceNamesW(
        module_, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
          reinterpret_cast<std::vector<const wchar_t*>*>(list)->push_back(name);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    return found;
  }

 private:
  HMODULE module_;
};

// Reads `size` bytes from `at` with the first byte lowest, going from the last byte down and
// shifting each earlier one in below: bytes 0x0E 0x00 with size 2 give 14. Up to 4 bytes fit.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Reads four bytes with the first byte highest, as PNG stores its numbers: 00 00 01 00 gives 256.
std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(WindowsResourcesTest, VersionBlockNamesTheProgram) {
  DWORD ignored = 0;
  // The size comes first, then the block is fetched into a buffer of that size.
  const DWORD size = ::GetFileVersionInfoSizeW(carrier().c_str(), &ignored);
  ASSERT_GT(size, 0U);
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(carrier().c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The fixed part must carry the signature that marks a VS_FIXEDFILEINFO.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
  constexpr DWORD high = (0U << 16) | 1U;  // 0.1
  constexpr DWORD low = (1U << 16) | 0U;   // .1.0
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  // Exactly one pair: 0x409 is US English and 1200 (0x4b0) is UTF-16, together the name 040904b0
  // of the string table queried below.
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x409);
  EXPECT_EQ(translation[1], 1200);

  const struct {
    const wchar_t* key;
    const wchar_t* value;
  } strings[] = {
      {L"CompanyName", L"tarnwick"}, {L"FileDescription", L"Tarnwick"}, {L"ProductName", L"Tarnwick"},
      {L"FileVersion", L"0.1.1"},    {L"ProductVersion", L"0.1.1"},
  };
  for (const auto& s : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.key;
    wchar_t* value = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << query.size();
    EXPECT_EQ(std::wstring(value), s.value);
  }
}

// One icon group of six square sizes, each image a PNG of the size its entry gives.
TEST(WindowsResourcesTest, IconGroupHoldsSixPngSizes) {
  ResourceImage image;
  ASSERT_TRUE(image.loaded());
  const auto groups = image.names(RT_GROUP_ICON);
  ASSERT_EQ(groups.size(), 1U);
  const std::string group = image.bytes(RT_GROUP_ICON, groups.front());
  // A group directory is a 6-byte header of reserved, type and count, then 14 bytes per entry; the
  // exact size check makes count agree with the data.
  constexpr std::size_t header_size = 6;
  constexpr std::size_t entry_size = 14;
  ASSERT_GE(group.size(), header_size);
  EXPECT_EQ(little_endian(group, 0, 2), 0U);
  EXPECT_EQ(little_endian(group, 2, 2), 1U);  // icons, not cursors
  const std::size_t count = little_endian(group, 4, 2);
  ASSERT_EQ(group.size(), header_size + count * entry_size);

  constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
  std::vector<std::uint32_t> sides;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = header_size + i * entry_size;
    // In an entry, width is at byte 0, height at 1, the image size at 8 (4 bytes) and the RT_ICON
    // id at 12 (2 bytes).
    const std::uint32_t width = little_endian(group, entry, 1);
    const std::uint32_t height = little_endian(group, entry + 1, 1);
    const std::uint32_t side = width == 0 ? 256 : width;  // 0 stands for 256
    SCOPED_TRACE(side);
    EXPECT_EQ(width, height);
    const std::string icon = image.bytes(RT_ICON, MAKEINTRESOURCEW(little_endian(group, entry + 12, 2)));
    EXPECT_EQ(icon.size(), little_endian(group, entry + 8, 4));
    // 24 bytes reach the end of the IHDR size fields: 8-byte signature, 4-byte chunk length,
    // "IHDR" at 12, width at 16, height at 20.
    ASSERT_GE(icon.size(), 24U);
    EXPECT_EQ(icon.substr(0, png_signature.size()), png_signature);
    EXPECT_EQ(icon.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_32(icon, 16), side);
    EXPECT_EQ(big_endian_32(icon, 20), side);
    sides.push_back(side);
  }
  // Sorted so the comparison ignores the order of entries in the group.
  std::sort(sides.begin(), sides.end());
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

// The element that names the dependent assembly, from its '<' to its '>'.
std::string element_naming(const std::string& text, const std::string& name_attribute) {
  // Takes the nearest '<' before the attribute and the first '>' after it, so a self-closing
  // assemblyIdentity tag comes back whole; a missing attribute or bracket gives an empty string.
  const auto at = text.find(name_attribute);
  if (at == std::string::npos) return {};
  const auto start = text.rfind('<', at);
  const auto end = text.find('>', at);
  if (start == std::string::npos || end == std::string::npos) return {};
  return text.substr(start, end - start + 1);
}

TEST(WindowsResourcesTest, ManifestAsksForTheCommonControlsSix) {
  ResourceImage image;
  ASSERT_TRUE(image.loaded());
  // Resource id 1 is the manifest the loader reads for an executable.
  const std::string manifest = image.bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
  const std::string identity = element_naming(manifest, "name=\"Microsoft.Windows.Common-Controls\"");
  ASSERT_FALSE(identity.empty()) << manifest;
  EXPECT_TRUE(identity.starts_with("<assemblyIdentity")) << identity;
  EXPECT_NE(identity.find("version=\"6.0.0.0\""), std::string::npos) << identity;
  EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
  EXPECT_NE(manifest.find("<dependentAssembly>"), std::string::npos);
}

// What a started program prints on its standard output, read through a pipe until it ends.
std::string output_of(const std::filesystem::path& program) {
  // The pipe is created inheritable so the child can get the write end; the read end is then made
  // non-inheritable so only the write end reaches the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return {};
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The quoted program path is repeated as the first argument; CreateProcessW may write into this
  // buffer, so it has to be mutable.
  std::wstring line = L"\"" + program.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  PROCESS_INFORMATION process{};
  const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(write_end);  // the pipe ends when the child's copy closes
  std::string output;
  char chunk[512];
  DWORD got = 0;
  // Reading stops once ReadFile fails or returns zero bytes, which it does when every write end is
  // closed; if the start failed nothing is read and the result is empty.
  while (started && ::ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0)
    output.append(chunk, got);
  ::CloseHandle(read_end);
  if (started) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  return output;
}

// The loader applies the manifest: the carrier's comctl32.dll comes from the side-by-side store,
// version 6, while this test program, which has no manifest, gets no such redirection.
TEST(WindowsResourcesTest, LoaderGivesTheCarrierTheCommonControlsSix) {
  // The carrier prints nothing when comctl32.dll is not redirected, so empty output fails the
  // first check.
  const std::string identity = output_of(carrier());
  EXPECT_TRUE(identity.starts_with("Microsoft.Windows.Common-Controls,")) << identity;
  EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
  EXPECT_NE(identity.find("version=\"6."), std::string::npos) << identity;

  // The same lookup in the context active for this test must find nothing, which ties the
  // redirection to the carrier's manifest.
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                          L"comctl32.dll", &data));
}

}  // namespace
