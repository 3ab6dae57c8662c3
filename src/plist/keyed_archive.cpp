#include "plist/keyed_archive.hpp"

#include <fmt/format.h>

#include "base/number_format.hpp"
#include "plist/binary.hpp"
#include "plist/limits.hpp"
#include "plist/plist.hpp"

namespace plist {
namespace {

constexpr std::string_view kNull = "$null";
constexpr std::int64_t kArchiveVersion = 100000;

class Archiver {
 public:
  Result<Value> run(const Value& root) {
    objects_.push_back(std::string(kNull));
    auto top = add(root, 0);
    if (!top) return std::unexpected(top.error());
    return Value(Dictionary{
        {"$archiver", "NSKeyedArchiver"},
        {"$version", kArchiveVersion},
        {"$top", Dictionary{{"root", *top}}},
        {"$objects", std::move(objects_)},
    });
  }

 private:
  Result<Uid> add(const Value& value, std::size_t depth) {
    if (depth > kMaxNestingDepth) return fail("value nested too deeply to archive");
    Uid at{objects_.size()};
    switch (value.kind()) {
      case Kind::string:
      case Kind::integer:
      case Kind::real:
      case Kind::boolean:
      case Kind::data: objects_.push_back(value); return at;
      case Kind::date:
      case Kind::uid: return fail(fmt::format("a {} cannot be archived", kind_name(value.kind())));
      case Kind::array: {
        objects_.emplace_back();
        Array references;
        for (const Value& item : *value.as_array()) {
          auto reference = add(item, depth + 1);
          if (!reference) return reference;
          references.push_back(*reference);
        }
        objects_[at.value] = Dictionary{{"$class", class_for("NSArray")}, {"NS.objects", std::move(references)}};
        return at;
      }
      case Kind::dictionary: {
        objects_.emplace_back();
        Array keys;
        Array values;
        for (const auto& [key, item] : *value.as_dictionary()) {
          auto key_reference = add(Value(key), depth + 1);
          if (!key_reference) return key_reference;
          keys.push_back(*key_reference);
        }
        for (const auto& [key, item] : *value.as_dictionary()) {
          auto reference = add(item, depth + 1);
          if (!reference) return reference;
          values.push_back(*reference);
        }
        objects_[at.value] = Dictionary{
            {"$class", class_for("NSDictionary")}, {"NS.keys", std::move(keys)}, {"NS.objects", std::move(values)}};
        return at;
      }
    }
    return fail("unknown value kind");
  }

  // The shared class object for `name`, added on first use.
  Uid class_for(std::string_view name) {
    for (const auto& [known, at] : classes_)
      if (known == name) return at;
    Uid at{objects_.size()};
    objects_.push_back(Dictionary{{"$classes", Array{name}}, {"$classname", name}});
    classes_.emplace_back(std::string(name), at);
    return at;
  }

  Array objects_;
  std::vector<std::pair<std::string, Uid>> classes_;
};

class Unarchiver {
 public:
  explicit Unarchiver(const Array& objects) : objects_(objects) {}

  Result<Value> resolve(Uid reference, std::size_t depth) {
    if (reference.value >= objects_.size())
      return fail(fmt::format("reference {} outside the {} archived objects", reference.value, objects_.size()));
    if (depth > kMaxNestingDepth) return fail("archive nested too deeply (or cyclic)");
    if (++resolved_ > kMaxDecodedValues) return fail("archive expands to too many values");
    return object(objects_[reference.value], depth);
  }

 private:
  Result<Value> object(const Value& stored, std::size_t depth) {
    if (const Array* list = stored.as_array()) return resolve_all(*list, depth, true);
    if (const std::string* text = stored.as_string(); text != nullptr && *text == kNull) return Value(Dictionary{});
    const Dictionary* dictionary = stored.as_dictionary();
    if (dictionary == nullptr || !dictionary->contains("$class")) return stored;

    auto name = class_name(*dictionary->find("$class"), depth);
    if (!name) return std::unexpected(name.error());
    if (name->find("String") != std::string::npos) {
      if (const Value* string = dictionary->find("NS.string"); string != nullptr && string->as_string()) return *string;
    }
    if (name->find("Data") != std::string::npos) {
      if (const Value* data = dictionary->find("NS.data"); data != nullptr && data->as_data()) return *data;
    }
    if (name->find("Dictionary") != std::string::npos) return resolve_dictionary(*dictionary, depth);
    if (name->find("Array") != std::string::npos || name->find("Set") != std::string::npos) {
      const Value* items = dictionary->find("NS.objects");
      if (items == nullptr || items->as_array() == nullptr) return Value(Array{});
      return resolve_all(*items->as_array(), depth, false);
    }
    return stored;
  }

  // The "$classname" of the class object a "$class" entry refers to; empty when it names none.
  Result<std::string> class_name(const Value& reference, std::size_t depth) {
    const Uid* uid = reference.as_uid();
    if (uid == nullptr) return std::string();
    if (uid->value >= objects_.size())
      return fail(fmt::format("class reference {} outside the {} archived objects", uid->value, objects_.size()));
    if (depth > kMaxNestingDepth) return fail("archive nested too deeply (or cyclic)");
    const Dictionary* class_object = objects_[uid->value].as_dictionary();
    if (class_object == nullptr) return std::string();
    const Value* name = class_object->find("$classname");
    return name != nullptr && name->as_string() ? *name->as_string() : std::string();
  }

  // Elements resolved where they are references; others kept (`keep_plain`) or left out.
  Result<Value> resolve_all(const Array& items, std::size_t depth, bool keep_plain) {
    Array out;
    for (const Value& item : items) {
      if (const Uid* uid = item.as_uid()) {
        auto resolved = resolve(*uid, depth + 1);
        if (!resolved) return resolved;
        out.push_back(std::move(*resolved));
      } else if (keep_plain) {
        if (++resolved_ > kMaxDecodedValues) return fail("archive expands to too many values");
        out.push_back(item);
      }
    }
    return Value(std::move(out));
  }

  Result<Value> resolve_dictionary(const Dictionary& stored, std::size_t depth) {
    Dictionary out;
    const Value* keys = stored.find("NS.keys");
    const Value* values = stored.find("NS.objects");
    if (keys == nullptr || values == nullptr || keys->as_array() == nullptr || values->as_array() == nullptr)
      return Value(std::move(out));
    const Array& key_list = *keys->as_array();
    const Array& value_list = *values->as_array();
    for (std::size_t i = 0; i < std::min(key_list.size(), value_list.size()); ++i) {
      const Uid* key_reference = key_list[i].as_uid();
      const Uid* value_reference = value_list[i].as_uid();
      if (key_reference == nullptr || value_reference == nullptr) continue;
      auto key = resolve(*key_reference, depth + 1);
      if (!key) return key;
      auto item = resolve(*value_reference, depth + 1);
      if (!item) return item;
      out.insert(key_text(*key), std::move(*item));
    }
    return Value(std::move(out));
  }

  static std::string key_text(const Value& key) {
    if (const std::string* text = key.as_string()) return *text;
    if (const Integer* integer = key.as_integer()) return integer->to_string();
    if (const double* real = key.as_real()) return korvane::base::format_plain_decimal(*real);
    return to_debug_string(key);
  }

  const Array& objects_;
  std::size_t resolved_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> archive(const Value& value) {
  auto layout = Archiver{}.run(value);
  if (!layout) return std::unexpected(layout.error());
  return write_binary(*layout);
}

Result<Value> unarchive_value(const Value& archive) {
  const Dictionary* top_level = archive.as_dictionary();
  if (top_level == nullptr) return fail("keyed archive is not a dictionary");
  const Value* objects = top_level->find("$objects");
  const Value* top = top_level->find("$top");
  if (objects == nullptr || objects->as_array() == nullptr) return fail("keyed archive without a $objects list");
  if (top == nullptr || top->as_dictionary() == nullptr) return fail("keyed archive without a $top dictionary");
  const Value* root = top->as_dictionary()->find("root");
  if (root == nullptr || root->as_uid() == nullptr) return fail("keyed archive without a root reference");
  return Unarchiver(*objects->as_array()).resolve(*root->as_uid(), 0);
}

Result<Value> unarchive(std::span<const std::uint8_t> bytes) {
  auto value = read(bytes);
  if (!value) return value;
  return unarchive_value(*value);
}

}  // namespace plist
