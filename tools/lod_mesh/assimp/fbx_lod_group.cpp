// Text FBX is a tree of records: `Name: value, value, ... { children }`,
// strings in double quotes, `;` comments to the end of the line. The file is
// read into that tree with every record's place in the text, and edited by
// splicing text in at those places, so everything else stays byte for byte
// as assimp wrote it.
#include "assimp/fbx_lod_group.h"

#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

namespace qova {

namespace {

// Deeper nesting than any FBX file has: a file past it is refused rather than
// walked further.
constexpr int kMaxRecordDepth = 64;
// Only the first bytes are compared, without the array's closing zero. Text shorter than this
// simply fails to match and goes on to the parser.
constexpr char kBinaryMagic[] = "Kaydara FBX Binary";
constexpr char kModelPrefix[] = "Model::";
constexpr char kGroupSuffix[] = "_LODGroup";
constexpr char kFirstLevelSuffix[] = "_LOD0";
constexpr int64_t kSceneRoot = 0; // what connections name the scene by

struct FbxValue {
    std::string text; // a string's contents without its quotes, else the token
    bool quoted = false;
    // Half-open range: for `"Model::Hull"` the text has 11 characters and end - begin is 13, so a
    // splice over the range replaces the quotes as well.
    size_t begin = 0, end = 0; // the value in the file, quotes included
};

struct FbxRecord {
    std::string name;
    std::vector<FbxValue> values;
    std::vector<FbxRecord> children;
    size_t begin = 0;          // where its name starts
    // Text inserted at this offset lands just before the brace, as the record's last child. It
    // stays npos for a record without a block, so check it before splicing there.
    size_t close = std::string::npos; // its closing brace, when it has children
};

// A recursive descent parser with one cursor, at_. It keeps a reference to the text, and each
// offset it records counts from the start of that text, so the string must outlive the reader and
// stay unchanged until all splices are collected.
class FbxTextReader {
public:
    explicit FbxTextReader(const std::string& text) : text_(text) {}

    // Appends records to `top` until the text runs out; empty text gives an empty tree and
    // succeeds. On failure `top` may already hold the records before the bad one.
    bool read(std::vector<FbxRecord>& top, std::string* problem)
    {
        while (true) {
            skip_space(true);
            if (at_ == text_.size())
                return true;
            FbxRecord record;
            if (!read_record(record, 0)) {
                *problem = problem_;
                return false;
            }
            top.push_back(std::move(record));
        }
    }

private:
    bool fail(const std::string& why)
    {
        problem_ = "byte " + std::to_string(at_) + ": " + why;
        return false;
    }

    // Spaces and comments; newlines too when `lines` is set.
    void skip_space(bool lines)
    {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Stops on the newline without taking it, so that a comment after a record's values
            // still lets the newline end that record.
            if (c == ';') {
                while (at_ < text_.size() && text_[at_] != '\n')
                    ++at_;
            } else if (c == ' ' || c == '\t' || c == '\r' || (lines && c == '\n')) {
                ++at_;
            } else {
                return;
            }
        }
    }

    static bool is_name_char(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '|';
    }

    // The cursor must be on a character, not at the end of the text. A quoted string runs to the
    // next quote with no escapes handled, so the stored text holds neither a quote nor a newline;
    // a bare token runs to a separator, a brace, a semicolon or white space.
    bool read_value(FbxValue& value)
    {
        value.begin = at_;
        if (text_[at_] == '"') {
            const size_t close = text_.find_first_of("\"\n", at_ + 1);
            if (close == std::string::npos || text_[close] != '"')
                return fail("a string that does not end on its line");
            value.quoted = true;
            value.text = text_.substr(at_ + 1, close - at_ - 1);
            at_ = close + 1;
        } else {
            while (at_ < text_.size() && std::string_view(",{}; \t\r\n").find(text_[at_]) == std::string_view::npos)
                ++at_;
            // Reached when a separator stands where a value should be, as at the second comma of
            // "1,,2".
            if (at_ == value.begin)
                return fail("a value was expected");
            value.text = text_.substr(value.begin, at_ - value.begin);
        }
        value.end = at_;
        return true;
    }

    // Reads one record, with the cursor on the first character of its name. A newline ends a
    // record that has no block; a closing brace does too, and is left in place for the parent to
    // take as its own.
    bool read_record(FbxRecord& record, int depth)
    {
        // Top-level records have depth 0, so depth 64 is still read and depth 65 refused. This
        // bounds the recursion whatever the file holds.
        if (depth > kMaxRecordDepth)
            return fail("records nested deeper than " + std::to_string(kMaxRecordDepth));
        record.begin = at_;
        while (at_ < text_.size() && is_name_char(text_[at_]))
            ++at_;
        if (at_ == record.begin || at_ == text_.size() || text_[at_] != ':')
            return fail("a record name followed by ':' was expected");
        record.name = text_.substr(record.begin, at_ - record.begin);
        ++at_;
        // Array contents ("a: 1,2,3") are long and never needed: walked, not kept.
        const bool keep_values = record.name != "a";
        // Newlines are not skipped here: the one after the name or the last value ends the record,
        // so an opening brace counts only when it follows on the same line.
        skip_space(false);
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '{' && text_[at_] != '}') {
            FbxValue value;
            if (!read_value(value))
                return false;
            if (keep_values)
                record.values.push_back(std::move(value));
            skip_space(false);
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                skip_space(true); // long arrays go on over several lines
            }
        }
        if (at_ == text_.size() || text_[at_] != '{')
            return true;
        ++at_;
        while (true) {
            skip_space(true);
            if (at_ == text_.size())
                return fail("record '" + record.name + "' is not closed");
            if (text_[at_] == '}') {
                // Keeps the brace's own offset, then steps past it so that the parent goes on with
                // the next record.
                record.close = at_++;
                return true;
            }
            FbxRecord child;
            if (!read_record(child, depth + 1))
                return false;
            record.children.push_back(std::move(child));
        }
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string problem_;
};

// Text put in at `at` in place of the `length` bytes there.
struct Splice {
    size_t at = 0;
    // Zero makes it a pure insertion.
    size_t length = 0;
    std::string text;
};

void apply_splices(std::string& text, std::vector<Splice>& splices)
{
    // Works from the back of the text to the front, so each edit leaves the offsets still to be
    // used valid. Were 5 bytes put in at 100 first, a splice meant for 200 would have to go to
    // 205. The ranges must not overlap.
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at > b.at; });
    for (const Splice& splice : splices)
        text.replace(splice.at, splice.length, splice.text);
}

// Returns the first match, or null. The pointer goes into the given vector and holds only while
// that vector is not changed.
const FbxRecord* child_named(const std::vector<FbxRecord>& records, const std::string& name)
{
    for (const FbxRecord& record : records)
        if (record.name == name)
            return &record;
    return nullptr;
}

// Accepts a bare token only if the whole of it is a decimal number: "12x" is refused because
// parsing stops before its end, and *id is written only on success.
bool parse_id(const FbxValue& value, int64_t* id)
{
    if (value.quoted || value.text.empty())
        return false;
    // strtoll reports overflow through errno and does not clear it on success, so an older error
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value.text.c_str(), &end, 10);
    if (errno != 0 || end != value.text.c_str() + value.text.size())
        return false;
    *id = parsed;
    return true;
}

struct FbxModel {
    const FbxRecord* record = nullptr;
    std::string name; // without "Model::"
};

// An index over the parsed tree. Its pointers go into the records given to read_scene, so that
// tree must outlive it and not be changed.
struct FbxScene {
    const FbxRecord* objects = nullptr;
    const FbxRecord* connections = nullptr;
    const FbxRecord* definitions = nullptr;
    std::map<int64_t, FbxModel> models;
    std::map<int64_t, std::vector<std::pair<int64_t, const FbxRecord*>>> children; // parent (0: the scene) -> (model, its "C")
    // Taken over every object, not just models, so that numbers above it are free for new groups
    // and attributes.
    int64_t largest_id = 0;
};

// Models are gathered before connections, because a connection is kept only if its ends are
// already known as models. Objects and Connections must both have a block, since new text goes in
// before their closing braces; Definitions may be absent.
bool read_scene(const std::vector<FbxRecord>& top, FbxScene& scene, std::string* problem)
{
    scene.objects = child_named(top, "Objects");
    scene.connections = child_named(top, "Connections");
    scene.definitions = child_named(top, "Definitions");
    if (scene.objects == nullptr || scene.connections == nullptr || scene.objects->close == std::string::npos ||
        scene.connections->close == std::string::npos) {
        *problem = "it has no Objects or no Connections";
        return false;
    }
    for (const FbxRecord& object : scene.objects->children) {
        int64_t id = 0;
        if (object.values.empty() || !parse_id(object.values[0], &id)) {
            *problem = "object '" + object.name + "' has no number";
            return false;
        }
        scene.largest_id = std::max(scene.largest_id, id);
        if (object.name != "Model")
            continue;
        const std::string prefix = kModelPrefix;
        // The three values are number, name and type. All are checked here because the type,
        // values[2], is later replaced without another look.
        if (object.values.size() < 3 || !object.values[1].quoted || !object.values[2].quoted ||
            object.values[1].text.compare(0, prefix.size(), prefix) != 0) {
            *problem = "model " + std::to_string(id) + " is not named as a model";
            return false;
        }
        if (!scene.models.emplace(id, FbxModel {&object, object.values[1].text.substr(prefix.size())}).second) {
            *problem = "two objects are numbered " + std::to_string(id);
            return false;
        }
    }
    for (const FbxRecord& connection : scene.connections->children) {
        int64_t child = 0, parent = 0;
        // "OO" links one object to another; other kinds of connection are passed over.
        if (connection.name != "C" || connection.values.size() < 3 || connection.values[0].text != "OO")
            continue;
        if (!parse_id(connection.values[1], &child) || !parse_id(connection.values[2], &parent)) {
            *problem = "a connection names no object numbers";
            return false;
        }
        // Keeps model-to-model and model-to-scene links, in file order. A geometry or attribute
        // linked to a model is dropped here, so it never counts as one of that model's children.
        if (scene.models.count(child) && (parent == kSceneRoot || scene.models.count(parent)))
            scene.children[parent].push_back({child, &connection});
    }
    return true;
}

std::string number_text(double value)
{
    // Six significant digits without trailing zeros: 50.0 becomes "50" and 33.333333 becomes
    // "33.3333".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

std::string quoted_name(const std::string& name)
{
    // Nothing is escaped. The names come from strings the reader ended at the first quote, so they
    // cannot contain one.
    return "\"" + name + "\"";
}

// The attribute of a group of `level_count + 1` levels. Thresholds are where
// each level gives way to the next, so one fewer than the levels; screen
// shares as percentages, the form Maya's screen-height groups use.
std::string lod_group_attribute(int64_t id, const std::string& name, size_t level_count,
    const std::vector<double>& coverage)
{
    std::string text = "\tNodeAttribute: " + std::to_string(id) + ", " + quoted_name("NodeAttribute::" + name) +
        ", \"LodGroup\" {\n\t\tProperties70:  {\n";
    text += "\t\t\tP: \"ThresholdsUsedAsPercentage\", \"bool\", \"\", \"\", 1\n";
    text += "\t\t\tP: \"MinMaxDistance\", \"bool\", \"\", \"\", 0\n";
    text += "\t\t\tP: \"WorldSpace\", \"bool\", \"\", \"\", 0\n";
    // With level_count 2 and coverage {0.5, 0.2, 0.05} this writes thresholds 50 and 20. The last
    // level gives way to nothing, so its coverage is not written.
    for (size_t level = 0; level < level_count; ++level)
        text += "\t\t\tP: \"Thresholds|Level" + std::to_string(level) + "\", \"Distance\", \"\", \"\", " +
            number_text(coverage[level] * 100.0) + ", \"cm\"\n";
    // One more line than there are thresholds, since each level has its own entry: three for
    // level_count 2.
    for (size_t level = 0; level <= level_count; ++level)
        text += "\t\t\tP: \"DisplayLevels|Level" + std::to_string(level) + "\", \"enum\", \"\", \"\", 0\n";
    text += "\t\t}\n\t\tTypeFlags: \"LodGroup\"\n\t}\n";
    return text;
}

// Only the node: its thresholds are in the attribute connected to it. It sets no translation,
// rotation or scaling of its own.
std::string group_model(int64_t id, const std::string& name)
{
    return "\tModel: " + std::to_string(id) + ", " + quoted_name(kModelPrefix + name) +
        ", \"LodGroup\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n"
        "\t\t\tP: \"DefaultAttributeIndex\", \"int\", \"Integer\", \"\", 0\n\t\t}\n"
        "\t\tShading: T\n\t\tCulling: \"CullingOff\"\n\t}\n";
}

std::string connection(int64_t child, int64_t parent)
{
    return "\tC: \"OO\", " + std::to_string(child) + ", " + std::to_string(parent) + "\n";
}

// What adding `attributes` NodeAttributes and `models` Models does to the
// object counts: the total, and each type's.
void count_added_objects(const FbxRecord* definitions, size_t attributes, size_t models,
    std::vector<Splice>& splices)
{
    if (definitions == nullptr || definitions->close == std::string::npos)
        return;
    // Replaces just the number in the holder's Count. One new group with its attribute turns a
    // total of 7 into 9. A missing or unreadable count is left as it is.
    auto add_to_count = [&](const FbxRecord& holder, size_t added) {
        const FbxRecord* count = child_named(holder.children, "Count");
        int64_t value = 0;
        if (added == 0 || count == nullptr || count->values.empty() || !parse_id(count->values[0], &value))
            return;
        splices.push_back({count->values[0].begin, count->values[0].end - count->values[0].begin,
            std::to_string(value + int64_t(added))});
    };
    add_to_count(*definitions, attributes + models);
    bool has_attributes = false;
    for (const FbxRecord& type : definitions->children) {
        if (type.name != "ObjectType" || type.values.empty())
            continue;
        if (type.values[0].text == "NodeAttribute") {
            has_attributes = true;
            add_to_count(type, attributes);
        } else if (type.values[0].text == "Model") {
            add_to_count(type, models);
        }
    }
    // A file with no attributes so far has no entry to raise, so one is added at the end of
    // Definitions.
    if (!has_attributes && attributes > 0)
        splices.push_back({definitions->close, 0,
            "\tObjectType: \"NodeAttribute\" {\n\t\tCount: " + std::to_string(attributes) + "\n\t}\n"});
}

using Child = std::pair<int64_t, const FbxRecord*>; // a model and the connection naming its parent

// The pointers go into the children vector passed to level_children, so they hold only while that
// vector is unchanged.
struct LevelChildren {
    std::vector<const Child*> levels; // BASE_LOD0, BASE_LOD1, ... by level; empty: not all there
    bool others = false;              // the parent has other children too
};

// Among one parent's children, the levels of BASE, each once.
LevelChildren level_children(const FbxScene& scene, const std::vector<Child>& children, const std::string& base,
    size_t level_count)
{
    LevelChildren found;
    // level_count is the number of the last level, so there is one slot more: base "Hull" with
    // level_count 2 needs Hull_LOD0, Hull_LOD1 and Hull_LOD2. A Hull_LOD3, or a second Hull_LOD1,
    // counts as another child.
    std::vector<const Child*> levels(level_count + 1, nullptr);
    for (const Child& child : children) {
        const std::string& name = scene.models.at(child.first).name;
        bool is_level = false;
        for (size_t level = 0; level <= level_count && !is_level; ++level)
            if (levels[level] == nullptr && name == base + "_LOD" + std::to_string(level)) {
                levels[level] = &child;
                is_level = true;
            }
        found.others = found.others || !is_level;
    }
    // All or nothing: one empty slot leaves `levels` empty, which the caller takes as no group
    // here.
    if (std::find(levels.begin(), levels.end(), nullptr) == levels.end())
        found.levels = std::move(levels);
    return found;
}

} // namespace

// Parses the text, plans every edit as a splice, and applies them all at the end, so on failure
// the text is untouched and *groups is 0. Finding no complete set of levels is a success with
// *groups 0.
bool add_lod_groups_to_fbx_text(std::string& text, size_t level_count, const std::vector<double>& coverage,
    size_t* groups, std::string* problem)
{
    *groups = 0;
    if (text.compare(0, sizeof kBinaryMagic - 1, kBinaryMagic) == 0) {
        *problem = "it is binary FBX, which this does not edit";
        return false;
    }
    if (level_count == 0 || coverage.size() != level_count + 1) {
        *problem = "got " + std::to_string(coverage.size()) + " screen coverage values for " +
            std::to_string(level_count + 1) + " levels";
        return false;
    }
    std::vector<FbxRecord> top;
    FbxTextReader reader(text);
    if (!reader.read(top, problem))
        return false;
    FbxScene scene;
    if (!read_scene(top, scene, problem))
        return false;

    std::vector<Splice> splices;
    std::string objects_added, connections_added;
    // Raised before each use: if the largest number is 900, the first new group gets 901 and its
    // attribute 902.
    int64_t next_id = scene.largest_id;
    size_t models_added = 0;
    // Each child whose name ends in _LOD0 proposes a base, and its siblings are then searched for
    // the other levels. Levels under different parents are never joined.
    for (const auto& [parent, children] : scene.children) {
        for (const auto& first : children) {
            const std::string& first_name = scene.models.at(first.first).name;
            const std::string suffix = kFirstLevelSuffix;
            // The <= also passes over a model named just "_LOD0", which would leave an empty base.
            if (first_name.size() <= suffix.size() ||
                first_name.compare(first_name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string base = first_name.substr(0, first_name.size() - suffix.size());
            LevelChildren found = level_children(scene, children, base, level_count);
            if (found.levels.empty())
                continue;
            const auto holder = scene.models.find(parent);
            // The parent itself becomes the group only if it is a model named exactly like the
            // base and has no other model below it. Hull holding just Hull_LOD0 to Hull_LOD2 is
            // retyped in place; with a Turret beside them, a Hull_LODGroup is put in between.
            // Levels directly under the scene get a new group too, as there is no model to retype.
            const bool holder_is_group = holder != scene.models.end() && holder->second.name == base && !found.others;
            int64_t group = parent;
            if (holder_is_group) {
                const FbxValue& type = holder->second.record->values[2];
                splices.push_back({type.begin, type.end - type.begin, "\"LodGroup\""});
            } else {
                // Unreal takes every child of a group for a level: the levels get a group of their own.
                group = ++next_id;
                objects_added += group_model(group, base + kGroupSuffix);
                connections_added += connection(group, parent);
                ++models_added;
                for (const auto* level : found.levels) {
                    // The third value of the connection is the parent's number. Changing it moves
                    // the level, with everything below it, under the new group, which is itself
                    // connected to the old parent.
                    const FbxValue& to = level->second->values[2];
                    splices.push_back({to.begin, to.end - to.begin, std::to_string(group)});
                }
            }
            const int64_t attribute = ++next_id;
            objects_added += lod_group_attribute(attribute, base, level_count, coverage);
            connections_added += connection(attribute, group);
            ++*groups;
        }
    }
    if (*groups == 0)
        return true;
    // These offsets, like those gathered above, refer to the text as parsed, so every splice has
    // to be in the list before apply_splices changes it; afterwards the tree's offsets no longer
    // fit.
    splices.push_back({scene.objects->close, 0, objects_added});
    splices.push_back({scene.connections->close, 0, connections_added});
    count_added_objects(scene.definitions, *groups, models_added, splices);
    apply_splices(text, splices);
    return true;
}

// Edits the file at `path` in place, reading and writing it whole. An edit that fails, or finds
// nothing to group, leaves the file as it was.
bool add_fbx_lod_groups(const std::filesystem::path& path, size_t level_count, const std::vector<double>& coverage,
    std::string* problem)
{
    std::vector<unsigned char> bytes;
    if (!read_whole_file(path, bytes, problem))
        return false;
    std::string text(bytes.begin(), bytes.end());
    // Swapping with an empty vector gives the buffer's memory back, which clear() need not do, so
    // a large file is not held twice while it is parsed.
    std::vector<unsigned char>().swap(bytes);
    size_t groups = 0;
    std::string why;
    if (!add_lod_groups_to_fbx_text(text, level_count, coverage, &groups, &why)) {
        *problem = "cannot give the written FBX its LOD groups: " + why;
        return false;
    }
    if (groups == 0)
        return true;
    return write_whole_file(path, text.data(), text.size(), problem);
}

} // namespace qova
