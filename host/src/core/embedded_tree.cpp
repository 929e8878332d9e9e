/*
 * Serves the files compiled into the executable through the FileTree interface, by binary search
 * over the generated table.
 */
#include <algorithm>
#include <cstring>

#include "embedded_table.hpp"
#include "file_tree.hpp"

namespace velmora {

namespace {

class EmbeddedTree final : public FileTree {
public:
    std::optional<std::string_view> read(std::string_view name) const override {
        const EmbeddedFile* end = kEmbeddedFiles + kEmbeddedFileCount;
        // lower_bound needs the table ordered by byte-wise name comparison; an absent name lands
        // on a neighbour, which the exact check below rejects.
        const EmbeddedFile* it = std::lower_bound(kEmbeddedFiles, end, name, [](const EmbeddedFile& f, std::string_view n) {
            return std::string_view(f.name) < n;
        });
        if (it == end || std::string_view(it->name) != name) return std::nullopt;
        return std::string_view(it->data, it->size);
    }
};

}  // namespace

const FileTree& embeddedTree() {
    static const EmbeddedTree tree;
    return tree;
}

}  // namespace velmora
