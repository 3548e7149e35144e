#include "addrdb/export.h"

#include <cstring>
#include <vector>

#include "addrdb/raw_format.h"
#include "app/catalogue.h"
#include "platform/cp437.h"

namespace addrdb {

namespace {

constexpr int file_no = 1;   // the catalogue's one data file
constexpr const char* record_column = "RECORD";
constexpr const char* csv_line_end = "\r\n";

bool byte_is_line_control(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// The memo text of one chain: bytes 4 .. R-5 of each memo record up to its
// NUL. A chain that leaves the file, meets a record that is not a memo
// record or comes back on itself ends there, so damage cannot stall export.
// Each chain stamps the records it visits with its own number, so one table
// serves every chain.
class MemoReader {
public:
    explicit MemoReader(const RecordFile& rf) : rf_(rf), stamp_(std::size_t(rf.records()), 0) {}

    std::string text(std::uint32_t first) {
        std::string text;
        ++chain_;
        std::uint32_t cur = first;
        while (cur != 0 && cur < stamp_.size()) {
            if (stamp_[cur] == chain_ || rf_.header(cur) != record_header_memo) break;
            stamp_[cur] = chain_;
            const auto rec = rf_.record(cur);
            text += cp437_bytes_to_utf8(rec.subspan(address_header_size, rec.size() - address_header_size - 4));
            cur = std::uint32_t(le32_get(rec.data() + rec.size() - 4));
        }
        return text;
    }

private:
    const RecordFile& rf_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t chain_ = 0;
};

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string cp437_bytes_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t c : bytes) {
        if (c == 0) break;
        if (byte_is_line_control(c)) {
            out += char(c);
            continue;
        }
        out.append(buf, std::size_t(utf8_encode(cp437_to_unicode(c), buf)));
    }
    return out;
}

int export_database(const std::string& dir, std::FILE* out, std::string& error) {
    catalogue_load();
    const FileDescriptor& fd = file_descriptors[file_no];
    const FileImage img = file_image_load(dir, file_names[file_no][0]);
    if (img.missing) {
        error = img.name + ": missing";
        return 2;
    }
    if (img.error != 0) {
        error = img.name + ": cannot be read (" + std::strerror(img.error) + ")";
        return 2;
    }
    if (img.bytes.size() < fd.record_size) {
        error = img.name + ": shorter than one record";
        return 2;
    }
    const RecordFile rf{img.bytes, fd.record_size};

    std::string row = record_column;
    for (int f = 1; f <= fd.field_count; ++f) {
        if (fd.fields[std::size_t(f)].type != 'M') row += std::string(",") + fd.fields[std::size_t(f)].name;
    }
    for (int f = 1; f <= fd.field_count; ++f) {
        if (fd.fields[std::size_t(f)].type == 'M') row += std::string(",") + fd.fields[std::size_t(f)].name;
    }
    row += csv_line_end;
    std::fwrite(row.data(), 1, row.size(), out);

    MemoReader memo(rf);
    for (std::int64_t r = 1; r < rf.records(); ++r) {
        if (rf.header(r) != record_header_live) continue;
        const auto rec = rf.record(r);
        row = std::to_string(r);
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            if (field.type == 'M') continue;
            row += ',';
            row += csv_field(cp437_bytes_to_utf8(rec.subspan(field.offset, field.size)));
        }
        for (int f = 1; f <= fd.field_count; ++f) {
            const FieldDescriptor& field = fd.fields[std::size_t(f)];
            if (field.type != 'M') continue;
            row += ',';
            row += csv_field(memo.text(std::uint32_t(le32_get(rec.data() + field.offset))));
        }
        row += csv_line_end;
        std::fwrite(row.data(), 1, row.size(), out);
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        error = "cannot write the output";
        return 2;
    }
    return 0;
}

}  // namespace addrdb
