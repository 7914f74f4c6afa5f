#pragma once

// The page the bridge serves at "/" and "/index.html": one self-contained document, its
// style and script inline. The answer's Content-Security-Policy allows nothing but those
// two blocks (by their SHA-256), requests to the bridge itself and its images, and no
// framing; every name and text from the folder or another phone is set as textContent.

#include <string>
#include <string_view>

namespace tandemdesk::net::bridge {

// `website`: the product's address for the footer link; empty: no link.
std::string page_html(std::string_view website);
// "default-src 'none'; script-src 'sha256-…'; style-src 'sha256-…'; …"
const std::string& page_csp();

// The inline blocks, as hashed (for tests).
std::string_view page_script();
std::string_view page_style();

}  // namespace tandemdesk::net::bridge
