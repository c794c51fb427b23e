#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include <windows.h>

#include "platform/windows/command_line.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace tarnwick::platform {
namespace {

using windows::Handle;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Inheritable copies of our standard handles; the originals keep their own inheritance, and the
// copies are closed once the child has its own.
class InheritedStreams {
 public:
  InheritedStreams()
      : input_(duplicate(STD_INPUT_HANDLE)),
        output_(duplicate(STD_OUTPUT_HANDLE)),
        error_(duplicate(STD_ERROR_HANDLE)) {}

  [[nodiscard]] std::vector<HANDLE> handles() const {
    std::vector<HANDLE> present;
    for (HANDLE handle : {input_.get(), output_.get(), error_.get()}) {
      if (handle != nullptr) present.push_back(handle);
    }
    return present;
  }

  void hand_to(STARTUPINFOW& startup) const {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = input_.get();
    startup.hStdOutput = output_.get();
    startup.hStdError = error_.get();
  }

 private:
  // A stream we lack, or one that cannot be copied, is one the child goes without.
  static HANDLE duplicate(DWORD which) {
    HANDLE original = ::GetStdHandle(which);
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    return copy;
  }

  Handle input_;
  Handle output_;
  Handle error_;
};

// Names the only handles a child may inherit. Without such a list a child inherits every
// inheritable handle of ours, the relay's listening socket among them, which would keep the
// relay's port taken after we quit.
class InheritanceList {
 public:
  explicit InheritanceList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritanceList(const InheritanceList&) = delete;
  InheritanceList& operator=(const InheritanceList&) = delete;
  ~InheritanceList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }

  [[nodiscard]] bool empty() const { return handles_.empty(); }

  std::error_code build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) return last_error();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // read by the system until the process is created
  std::vector<std::byte> storage_;
  bool ready_ = false;
};

}  // namespace

// The program path goes in as the application name, so the system neither searches for it nor
// guesses where an unquoted path with spaces ends. A process group of its own keeps Ctrl+C in
// our console away from the child.
std::error_code start_detached(const std::filesystem::path& program, std::span<const std::string> args) {
  const std::wstring application = program.wstring();
  const auto program_text = program.u8string();
  std::wstring line = windows::widen(windows::command_line(
      std::string_view(reinterpret_cast<const char*>(program_text.data()), program_text.size()), args));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  BOOL inherit = FALSE;
  InheritedStreams streams;
  InheritanceList inheritance(streams.handles());
  if (!inheritance.empty()) {
    if (auto error = inheritance.build()) return error;
    streams.hand_to(startup.StartupInfo);
    startup.lpAttributeList = inheritance.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }

  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
    return last_error();
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

// Windows has no per-process limit of open handles to raise.
void raise_open_file_limit() noexcept {}

// A process in more than one processor group has a mask for none of them: then every processor
// of the machine is taken to be usable.
std::size_t usable_processors() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    std::size_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return std::max<std::size_t>(1, info.dwNumberOfProcessors);
}

}  // namespace tarnwick::platform
