/*
 * Turns a grid of cells into one finished string. format_table picks a renderer by format, and the
 * renderer escapes or pads the cells for its own syntax; format_table_transposed is a separate
 * aligned layout that swaps rows and columns. The number flag of a cell matters to CSV and JSON,
 * where a numeric "-" stands for no value. The aligned layouts go over the cells twice, first to
 * measure widths and then to print. No state outlives a call.
 */
#include <host/report/table_format.h>

#include <algorithm>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kel::host {

// The match is exact and case-sensitive: "json" is found, while "JSON" or an empty name gives
// nullopt, which the caller has to handle.
std::optional<TableFormat> parse_table_format(std::string_view name) {
    if (name == "text") return TableFormat::text;
    if (name == "json") return TableFormat::json;
    if (name == "csv") return TableFormat::csv;
    if (name == "markdown") return TableFormat::markdown;
    return std::nullopt;
}

const char* table_format_names() {
    return "text|json|csv|markdown";
}

Cell text_cell(std::string text) {
    return {std::move(text), false};
}

Cell number_cell(std::string text) {
    return {std::move(text), true};
}

namespace {

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    // For example, the field a"b,c comes out as "a""b,c".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string markdown_field(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A bare bar would end the cell and shift the rest of the row by a column, and a line feed
        // would end the row, so the one is escaped and the other becomes a space.
        if (c == '|') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

std::string csv(const Table& table) {
    std::string out;
    // Header cells are strings and body cells are Cells, so the caller passes in how to get the
    // text; separators and quoting then stay the same for both.
    auto line = [&out](const auto& fields, auto text_of) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            out += (i > 0 ? "," : "") + csv_field(text_of(fields[i]));
        out += "\r\n";
    };
    line(table.columns, [](const std::string& s) { return s; });
    // A numeric "-" becomes an empty field, which keeps the column free of non-numeric text; a
    // text cell that holds "-" keeps it.
    for (const std::vector<Cell>& row : table.rows)
        line(row, [](const Cell& c) { return c.number && c.text == "-" ? std::string() : c.text; });
    return out;
}

std::string markdown(const Table& table) {
    std::string out = "|";
    for (const std::string& c : table.columns)
        out += " " + markdown_field(c) + " |";
    out += "\n|";
    // Markdown readers need this row of dashes, one per column, to take the lines as a table.
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        out += "---|";
    out += '\n';
    for (const std::vector<Cell>& row : table.rows) {
        out += "|";
        for (const Cell& c : row)
            out += " " + markdown_field(c.text) + " |";
        out += '\n';
    }
    return out;
}

std::string json(const Table& table) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const std::vector<Cell>& row : table.rows) {
        w.StartObject();
        // Keys come from the columns by index: a cell past the last column has no key and is left
        // out, and a short row gives an object without the later keys.
        for (std::size_t i = 0; i < row.size() && i < table.columns.size(); ++i) {
            w.Key(table.columns[i].c_str());
            const Cell& c = row[i];
            // The test for "-" has to come before the raw write, which copies the text unquoted:
            // "-" alone is not a JSON number and would spoil the whole document.
            if (c.number && c.text == "-")
                w.Null();
            else if (c.number)
                w.RawValue(c.text.data(), c.text.size(), rapidjson::kNumberType);
            else
                w.String(c.text.c_str(), static_cast<rapidjson::SizeType>(c.text.size()));
        }
        w.EndObject();
    }
    w.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

std::string text(const Table& table) {
    std::vector<std::size_t> widths;
    for (const std::string& c : table.columns)
        widths.push_back(c.size());
    for (const std::vector<Cell>& row : table.rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].text.size());
    std::string out;
    auto line = [&](auto get) {
        std::string l;
        // Two blanks separate the columns, and the last one gets width 0, so it is not padded.
        // With widths 5 and 3, the first cell is padded to 7 and the second is written as it is.
        for (std::size_t i = 0; i < widths.size(); ++i)
            l += fmt::format("{:<{}}", get(i), i + 1 < widths.size() ? widths[i] + 2 : 0);
        out += l + '\n';
    };
    line([&](std::size_t i) { return table.columns[i]; });
    for (const std::vector<Cell>& row : table.rows)
        line([&](std::size_t i) { return i < row.size() ? row[i].text : std::string(); });
    return out;
}

} // namespace

std::string format_table(const Table& table, TableFormat format) {
    switch (format) {
    case TableFormat::text:
        return text(table);
    case TableFormat::json:
        return json(table);
    case TableFormat::csv:
        return csv(table);
    case TableFormat::markdown:
        return markdown(table);
    }
    // Reached only with a value outside the enum; the switch has no default.
    return text(table);
}

std::string format_table_transposed(const Table& table) {
    std::size_t label_width = 0;
    for (const std::string& c : table.columns)
        label_width = std::max(label_width, c.size());
    // Here a width belongs to a row of the table, since each row is printed as a column.
    std::vector<std::size_t> widths(table.rows.size(), 0);
    for (std::size_t r = 0; r < table.rows.size(); ++r)
        for (const Cell& c : table.rows[r])
            widths[r] = std::max(widths[r], c.text.size());
    std::string out;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        std::string l = fmt::format("{:<{}}", table.columns[i], label_width + 2);
        for (std::size_t r = 0; r < table.rows.size(); ++r)
            l += fmt::format("{:<{}}", i < table.rows[r].size() ? table.rows[r][i].text : "",
                             r + 1 < table.rows.size() ? widths[r] + 2 : 0);
        // A short or empty last cell can leave the padding of the label or of earlier cells at the
        // end of the line, so it is trimmed.
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l + '\n';
    }
    return out;
}

} // namespace kel::host
