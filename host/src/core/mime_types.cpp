/*
 * Defines the shared table that maps a file-name extension, dot included, to the content type to
 * answer with; only HTML carries a charset.
 */
#include "mime_types.hpp"

namespace velmora {

// Each extension appears once, so a lookup finds at most one type; .js and .mjs share one type, as
// do .jpg and .jpeg.
const std::map<std::string, std::string> mimeTypes = {
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".html", "text/html; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".eot", "application/vnd.ms-fontobject"},
};

}  // namespace velmora
