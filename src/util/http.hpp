// Downloading one HTTPS location into a file.
#pragma once

#include <string>

namespace kestrow {

// GETs url, following redirects, and stores the (decoded) body at destination. Raises
// `Get "<location>": <cause>` when the request fails, and the system operation's text
// ("open <destination>: ...", "write <destination>: ...") when the file cannot be written.
void downloadFile(const std::string& url, const std::string& destination);

}  // namespace kestrow
