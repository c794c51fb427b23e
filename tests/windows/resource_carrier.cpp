// resource-carrier: a program that carries the executable's resources. It prints the identity of
// the side-by-side assembly that serves it comctl32.dll, which the manifest decides, or nothing.

#include <cstdio>
#include <vector>

#include <windows.h>

int main() {
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  if (!::FindActCtxSectionStringW(FIND_ACTCTX_SECTION_KEY_RETURN_HACTCTX, nullptr,
                                  ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &data)) {
    return 0;
  }
  DWORD index = data.ulAssemblyRosterIndex;
  SIZE_T size = 0;
  ::QueryActCtxW(0, data.hActCtx, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0, &size);
  std::vector<char> buffer(size);
  const bool found = ::QueryActCtxW(0, data.hActCtx, &index, AssemblyDetailedInformationInActivationContext,
                                    buffer.data(), buffer.size(), &size);
  ::ReleaseActCtx(data.hActCtx);
  if (!found) return 1;
  const auto* assembly =
      reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
  std::printf("%ls\n", assembly->lpAssemblyEncodedAssemblyIdentity);
  return 0;
}
