#pragma once
#ifdef _WIN32
#include <string>
#include <cwctype>
#include <system_error>

#include <windows.h>

// Paths are UTF-8 everywhere in the program; Windows' own calls take UTF-16. The conversion
// happens here, at the edge, in one place: a name that is not UTF-8 converts to nothing, which
// no call finds.
namespace QORWidePath {

inline std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

inline std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// The system's words for its last error on this thread, in UTF-8 and without the line end
// Windows gives them.
inline std::string LastError() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length && text ? std::wstring(text, length) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : Narrow(message);
}

inline bool Separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether a name stands for a device or a pipe rather than a file: the device namespace (a
// name that starts with two separators, a dot and a separator) and the reserved names, which
// mean a device in every folder.
inline bool IsDeviceName(const std::wstring& path) {
  if (path.size() >= 4 && Separator(path[0]) && Separator(path[1]) && path[2] == L'.' &&
      Separator(path[3]))
    return true;
  // The reserved names stand for devices in every folder, with any extension.
  const auto slash = path.find_last_of(L"\\/:");
  std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  leaf = leaf.substr(0, leaf.find(L'.'));
  for (wchar_t& c : leaf) c = static_cast<wchar_t>(towupper(c));
  for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (leaf == name) return true;
  return leaf.size() == 4 && (leaf.rfind(L"COM", 0) == 0 || leaf.rfind(L"LPT", 0) == 0) && leaf[3] >= L'1' && leaf[3] <= L'9';
}

}  // namespace QORWidePath
#endif
