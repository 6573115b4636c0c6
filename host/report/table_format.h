// Tables printed as aligned text, CSV (RFC 4180), Markdown or JSON (an array of objects, one
// per row, numbers as numbers), for the summaries and comparisons of kel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::host {

enum class TableFormat { text, json, csv, markdown };
std::optional<TableFormat> parse_table_format(std::string_view name);
// "text|json|csv|markdown" for --help.
const char* table_format_names();

struct Cell {
    std::string text;
    bool number = false; // JSON writes it unquoted (text is then a JSON number, or "-" for null)
};
Cell text_cell(std::string text);
Cell number_cell(std::string text);

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// The table in `format` (text: aligned columns under a header line), ending in a line feed.
std::string format_table(const Table& table, TableFormat format);
// Text with one line per column of `table`, its rows side by side (for a few wide rows).
std::string format_table_transposed(const Table& table);

} // namespace kel::host
