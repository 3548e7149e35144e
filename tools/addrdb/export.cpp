#include "addrdb/export.h"

#include <cstring>
#include <sqlite3.h>
#include <unistd.h>
#include <vector>

#include "addrdb/output_file.h"
#include "addrdb/raw_format.h"
#include "app/catalogue.h"
#include "platform/cp437.h"

namespace addrdb {

namespace {

constexpr int file_no = 1;   // the catalogue's one data file
constexpr const char* record_column = "RECORD";
constexpr const char* csv_line_end = "\r\n";
constexpr const char* write_error_text = "cannot write the output";
constexpr const char* stream_sqlite_text = "the sqlite format needs --output FILE";
constexpr const char* sqlite_error_text = ": SQLite: ";

// The fields of keys 1 and 2 of the data file, as the key builder makes them:
// the SQLite table gets an index on each.
constexpr int key_fields[] = {address_field_last, address_field_first};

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

// The data file loaded, and the fields behind the columns after RECORD: the
// text fields in catalogue order, then the memo fields.
struct ExportSource {
    FileImage image;
    const FileDescriptor* fd = nullptr;
    std::vector<int> fields;
};

int source_load(const std::string& dir, ExportSource& src, std::string& error) {
    catalogue_load();
    src.fd = &file_descriptors[file_no];
    src.image = file_image_load(dir, file_names[file_no][0]);
    const FileImage& img = src.image;
    if (img.missing) {
        error = img.name + ": missing";
        return export_unreadable;
    }
    if (img.error != 0) {
        error = img.name + ": cannot be read (" + std::strerror(img.error) + ")";
        return export_unreadable;
    }
    if (img.bytes.size() < src.fd->record_size) {
        error = img.name + ": shorter than one record";
        return export_unreadable;
    }
    for (int memo = 0; memo <= 1; ++memo)
        for (int f = 1; f <= src.fd->field_count; ++f)
            if ((src.fd->fields[std::size_t(f)].type == 'M') == (memo == 1)) src.fields.push_back(f);
    return export_done;
}

const char* column_name(const ExportSource& src, std::size_t column) {
    return src.fd->fields[std::size_t(src.fields[column])].name;
}

// One live record's values, a column after RECORD each.
struct ExportRow {
    std::int64_t record = 0;
    std::vector<std::string> values;
};

// Calls emit(row) for each live record in record order; stops at the first
// emit that returns false and returns false then.
template <typename Emit>
bool source_rows(const ExportSource& src, Emit&& emit) {
    const RecordFile rf{src.image.bytes, src.fd->record_size};
    MemoReader memo(rf);
    ExportRow row;
    row.values.resize(src.fields.size());
    for (std::int64_t r = 1; r < rf.records(); ++r) {
        if (rf.header(r) != record_header_live) continue;
        const auto rec = rf.record(r);
        row.record = r;
        for (std::size_t c = 0; c < src.fields.size(); ++c) {
            const FieldDescriptor& field = src.fd->fields[std::size_t(src.fields[c])];
            row.values[c] = field.type == 'M' ? memo.text(std::uint32_t(le32_get(rec.data() + field.offset)))
                                              : cp437_bytes_to_utf8(rec.subspan(field.offset, field.size));
        }
        if (!emit(row)) return false;
    }
    return true;
}

bool text_put(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool csv_write(const ExportSource& src, std::FILE* out) {
    std::string line = record_column;
    for (std::size_t c = 0; c < src.fields.size(); ++c) line += std::string(",") + column_name(src, c);
    line += csv_line_end;
    if (!text_put(out, line)) return false;
    return source_rows(src, [&](const ExportRow& row) {
        line = std::to_string(row.record);
        for (const std::string& v : row.values) line += ',' + csv_field(v);
        line += csv_line_end;
        return text_put(out, line);
    });
}

bool jsonl_write(const ExportSource& src, std::FILE* out) {
    std::string line;
    return source_rows(src, [&](const ExportRow& row) {
        line = "{" + json_string(record_column) + ":" + std::to_string(row.record);
        for (std::size_t c = 0; c < row.values.size(); ++c)
            line += "," + json_string(column_name(src, c)) + ":" + json_string(row.values[c]);
        line += "}\n";
        return text_put(out, line);
    });
}

// A name as an SQL identifier, in double quotes.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A file name without its extension ("ADDRES1.DAT" -> "ADDRES1"), or with the
// dot made an underscore ("ADDRES1.K1" -> "ADDRES1_K1").
std::string name_of_file(const char* file_name, bool keep_extension) {
    std::string name = file_name;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return name;
    if (!keep_extension) return name.substr(0, dot);
    name[dot] = '_';
    return name;
}

struct SqliteWriter {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;

    bool exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

    bool insert_row(const ExportRow& row) {
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, row.record);
        for (std::size_t c = 0; c < row.values.size(); ++c)
            sqlite3_bind_text(insert, int(c) + 2, row.values[c].data(), int(row.values[c].size()), SQLITE_STATIC);
        return sqlite3_step(insert) == SQLITE_DONE;
    }
};

// The SQLite database of the export, made at `path` (an empty file the
// caller created) in one transaction. The file is new and is thrown away
// whole on any failure, so the rollback journal is kept in memory and the
// caller syncs the file: no other file is made beside it.
bool sqlite_write(const ExportSource& src, const std::string& path, std::string& error) {
    SqliteWriter w;
    const std::string table = sql_name(name_of_file(file_names[file_no][0], false));
    bool ok = sqlite3_open_v2(path.c_str(), &w.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
    ok = ok && w.exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN");
    if (ok) {
        std::string create = "CREATE TABLE " + table + " (" + sql_name(record_column) + " INTEGER PRIMARY KEY";
        std::string insert = "INSERT INTO " + table + " VALUES (?";
        for (std::size_t c = 0; c < src.fields.size(); ++c) {
            create += ", " + sql_name(column_name(src, c)) + " TEXT NOT NULL";
            insert += ", ?";
        }
        ok = w.exec(create + ")") &&
             sqlite3_prepare_v2(w.db, (insert + ")").c_str(), -1, &w.insert, nullptr) == SQLITE_OK;
    }
    ok = ok && source_rows(src, [&](const ExportRow& row) { return w.insert_row(row); });
    for (int key = 1; ok && key <= catalogue_key_max; ++key) {
        const std::string index = sql_name(name_of_file(file_names[file_no][key], true));
        const char* field = src.fd->fields[std::size_t(key_fields[key - 1])].name;
        ok = w.exec("CREATE INDEX " + index + " ON " + table + " (" + sql_name(field) + ")");
    }
    ok = ok && w.exec("COMMIT");
    if (!ok) error = path + sqlite_error_text + (w.db != nullptr ? sqlite3_errmsg(w.db) : "out of memory");
    sqlite3_finalize(w.insert);
    if (sqlite3_close(w.db) != SQLITE_OK && ok) {
        error = path + sqlite_error_text + sqlite3_errmsg(w.db);
        ok = false;
    }
    return ok;
}

bool stream_write(const ExportSource& src, ExportFormat format, std::FILE* out) {
    const bool written = format == ExportFormat::jsonl ? jsonl_write(src, out) : csv_write(src, out);
    return std::fflush(out) == 0 && written && !std::ferror(out);
}

// The export into its output file, put in place only when complete.
int file_export(const ExportSource& src, const ExportOptions& options, std::string& error) {
    OutputFile file;
    if (!output_file_create(options.output, options.force, file, error)) return export_not_written;
    bool ok = false;
    if (options.format == ExportFormat::sqlite) {
        ok = sqlite_write(src, file.temp, error);
    } else {
        const int fd = dup(file.fd);
        std::FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (out == nullptr && fd >= 0) close(fd);
        ok = out != nullptr && stream_write(src, options.format, out);
        ok = out != nullptr && std::fclose(out) == 0 && ok;
        if (!ok) error = std::string(write_error_text) + " " + options.output;
    }
    if (!ok) {
        output_file_discard(file);
        return export_not_written;
    }
    return output_file_commit(file, error) ? export_done : export_not_written;
}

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

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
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
    return export_run(dir, ExportOptions{}, out, error);
}

int export_run(const std::string& dir, const ExportOptions& options, std::FILE* out, std::string& error) {
    if (options.format == ExportFormat::sqlite && options.output.empty()) {
        error = stream_sqlite_text;
        return export_not_written;
    }
    ExportSource src;
    const int status = source_load(dir, src, error);
    if (status != export_done) return status;
    if (!options.output.empty()) return file_export(src, options, error);
    if (!stream_write(src, options.format, out)) {
        error = write_error_text;
        return export_not_written;
    }
    return export_done;
}

}  // namespace addrdb
