// Files of the engine's base directory ("local:" addresses), mime types of files and the engine's own
// error pages; shared by the engines.
#pragma once

#include <string>

namespace WebEngineImpl
{

// The whole regular file at path; false when it is missing, not a regular file or unreadable.
bool ReadFile(const std::string& path, std::string& out);
// The mime type of a file by its extension (case-insensitive); application/octet-stream when unknown.
std::string MimeOfPath(const std::string& path);
const char* StatusReason(int status);
std::string EscapeHtml(const std::string& text);
// A small HTML page naming the status and the address.
std::string ErrorPage(int status, const std::string& url);
// The file of baseDirectory that a "local:" address names (status 200). Addresses that lead outside the
// base directory, also through symbolic links, give 403; missing files 404.
bool ResolveLocalFile(const std::string& baseDirectory, const std::string& url, std::string& path,
                      int& status);

} // namespace WebEngineImpl
