/*
 * Converts values to and from the keyed-archive layout. Archiver flattens a value into the flat
 * "$objects" list, in which every object is addressed by a Uid equal to its index, and then writes
 * it as a binary property list. Unarchiver reads it back in two passes that share plan():
 * measure() checks references, cycles and depth and counts the result's size, then build() makes
 * the value. unarchive_value checks the top-level layout and hands "$objects" and the root Uid to
 * Unarchiver.
 */
#include "plist/keyed_archive.hpp"

#include <limits>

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
    // Index 0 holds "$null", so the root is always added at index 1.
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
    // The value's index is taken before any children are added. A container reserves it with an
    // empty placeholder, so the container comes before its children and its class object.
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
          // On failure the partly filled objects_ is left behind, and run() drops it.
          if (!reference) return reference;
          references.push_back(*reference);
        }
        // class_for may append the class object after the children on first use. For example,
        // ["a"] gives [$null, {$class: Uid(3), NS.objects: [Uid(2)]}, "a", NSArray class].
        objects_[at.value] = Dictionary{{"$class", class_for("NSArray")}, {"NS.objects", std::move(references)}};
        return at;
      }
      case Kind::dictionary: {
        objects_.emplace_back();
        Array keys;
        Array values;
        // All keys are added before all values. NS.keys and NS.objects then pair by position, and
        // each key gets its own string object even when two keys are equal.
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
    // Reached only for a Kind outside the cases above.
    return fail("unknown value kind");
  }

  // The shared class object for `name`, added on first use.
  Uid class_for(std::string_view name) {
    // A linear search is enough because Archiver asks for only "NSArray" and "NSDictionary".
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

// Clamps at the maximum, so a huge count cannot wrap to a small number that would pass the
// kMaxDecodedValues check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Reads an archive in two passes: the first follows every reference once, refusing references
// out of range, cycles and deep nesting, and counts the values the result would hold; the
// second builds the result when that count fits the limit.
class Unarchiver {
 public:
  // Keeps a reference to the caller's objects array, which must outlive the Unarchiver. state_ and
  // expansion_ hold one entry for each archived object.
  explicit Unarchiver(const Array& objects)
      : objects_(objects), state_(objects.size(), State::unvisited), expansion_(objects.size(), 0) {}

  // measure() must run first, because build() neither range-checks references nor detects cycles.
  Result<Value> run(Uid root) {
    auto total = measure(root, 0);
    if (!total) return std::unexpected(total.error());
    if (*total > kMaxDecodedValues) return fail("archive expands to too many values");
    return build(root);
  }

 private:
  // visiting marks the objects on the current path, so meeting one again means a cycle.
  enum class State : std::uint8_t { unvisited, visiting, measured };

  // What an archived object becomes, and which references that resolves.
  struct Plan {
    enum class Shape { as_stored, empty_dictionary, list, text, data, dictionary, array } shape = Shape::as_stored;
    const Value* direct = nullptr;      // text, data: the value itself
    const Array* items = nullptr;       // list: every element; array: the references among them
    std::vector<std::pair<Uid, Uid>> pairs;  // dictionary: key and value references
  };

  // A plain array becomes a list with its uids resolved, and the "$null" string becomes an empty
  // dictionary. A dictionary with "$class" is matched by class-name substrings in the order
  // String, Data, Dictionary, then Array or Set. For example, "NSMutableString" matches String. A
  // String or Data class without its payload falls through to the later checks.
  Result<Plan> plan(const Value& stored) const {
    Plan plan;
    if (const Array* list = stored.as_array()) {
      plan.shape = Plan::Shape::list;
      plan.items = list;
      return plan;
    }
    if (const std::string* text = stored.as_string(); text != nullptr && *text == kNull) {
      plan.shape = Plan::Shape::empty_dictionary;
      return plan;
    }
    const Dictionary* dictionary = stored.as_dictionary();
    // Anything else, including a dictionary without "$class", stays as_stored.
    if (dictionary == nullptr || !dictionary->contains("$class")) return plan;

    auto name = class_name(*dictionary->find("$class"));
    if (!name) return std::unexpected(name.error());
    auto member = [dictionary](std::string_view key) { return dictionary->find(key); };
    if (name->find("String") != std::string::npos) {
      if (const Value* text = member("NS.string"); text != nullptr && text->as_string()) {
        plan.shape = Plan::Shape::text;
        plan.direct = text;
        return plan;
      }
    }
    if (name->find("Data") != std::string::npos) {
      if (const Value* data = member("NS.data"); data != nullptr && data->as_data()) {
        plan.shape = Plan::Shape::data;
        plan.direct = data;
        return plan;
      }
    }
    if (name->find("Dictionary") != std::string::npos) {
      plan.shape = Plan::Shape::dictionary;
      const Value* keys = member("NS.keys");
      const Value* values = member("NS.objects");
      // A dictionary class that lacks either list still takes the dictionary shape, so it builds
      // as an empty dictionary.
      if (keys == nullptr || values == nullptr || !keys->as_array() || !values->as_array()) return plan;
      const Array& key_list = *keys->as_array();
      const Array& value_list = *values->as_array();
      // Only the length of the shorter list is paired, and positions where either entry is not a
      // uid are skipped.
      for (std::size_t i = 0; i < std::min(key_list.size(), value_list.size()); ++i)
        if (key_list[i].as_uid() && value_list[i].as_uid())
          plan.pairs.emplace_back(*key_list[i].as_uid(), *value_list[i].as_uid());
      return plan;
    }
    if (name->find("Array") != std::string::npos || name->find("Set") != std::string::npos) {
      plan.shape = Plan::Shape::array;
      const Value* items = member("NS.objects");
      // A missing or non-array NS.objects leaves items null, which build() turns into an empty
      // array.
      if (items != nullptr) plan.items = items->as_array();
      return plan;
    }
    return plan;
  }

  // The "$classname" of the class object a "$class" entry refers to; empty when it names none.
  Result<std::string> class_name(const Value& reference) const {
    // A "$class" that is not a uid yields an empty name. An empty name contains none of the
    // substrings, so the object stays as stored. measure() does not follow class references, so
    // this range check is their only one.
    const Uid* uid = reference.as_uid();
    if (uid == nullptr) return std::string();
    if (uid->value >= objects_.size())
      return fail(fmt::format("class reference {} outside the {} archived objects", uid->value, objects_.size()));
    const Dictionary* class_object = objects_[uid->value].as_dictionary();
    if (class_object == nullptr) return std::string();
    const Value* name = class_object->find("$classname");
    return name != nullptr && name->as_string() ? *name->as_string() : std::string();
  }

  // Returns how many values the object expands to, itself included. The count is stored in
  // expansion_, so a shared object is walked once but adds its full count at each reference, just
  // as build() copies it. For example, an array holding two references to one string counts 1 + 1
  // + 1 = 3.
  Result<std::uint64_t> measure(Uid reference, std::size_t depth) {
    if (reference.value >= objects_.size())
      return fail(fmt::format("reference {} outside the {} archived objects", reference.value, objects_.size()));
    auto index = static_cast<std::size_t>(reference.value);
    if (state_[index] == State::measured) return expansion_[index];
    if (state_[index] == State::visiting) return fail(fmt::format("reference cycle through object {}", index));
    if (depth > kMaxNestingDepth) return fail("archive nested too deeply");
    state_[index] = State::visiting;

    auto found = plan(objects_[index]);
    if (!found) return std::unexpected(found.error());
    std::uint64_t total = 1;
    auto add = [&](Uid child) -> Result<void> {
      auto inner = measure(child, depth + 1);
      if (!inner) return std::unexpected(inner.error());
      total = saturating_add(total, *inner);
      return {};
    };
    if (found->items != nullptr) {
      for (const Value& item : *found->items) {
        if (const Uid* uid = item.as_uid()) {
          if (auto ok = add(*uid); !ok) return std::unexpected(ok.error());
        } else {
          // A non-uid element counts as one value.
          total = saturating_add(total, 1);
        }
      }
    }
    for (const auto& [key, value] : found->pairs) {
      if (auto ok = add(key); !ok) return std::unexpected(ok.error());
      if (auto ok = add(value); !ok) return std::unexpected(ok.error());
    }
    // The object is marked only after all its children are counted, so while they are walked it
    // still reads as visiting.
    state_[index] = State::measured;
    expansion_[index] = total;
    return total;
  }

  // Builds an object that measure() has checked.
  Result<Value> build(Uid reference) {
    // No range check is needed here, since measure() has checked every reference reachable from
    // the root.
    const Value& stored = objects_[static_cast<std::size_t>(reference.value)];
    auto found = plan(stored);
    if (!found) return std::unexpected(found.error());
    switch (found->shape) {
      // Uids nested inside an object kept as stored stay unresolved.
      case Plan::Shape::as_stored: return stored;
      case Plan::Shape::empty_dictionary: return Value(Dictionary{});
      case Plan::Shape::text:
      case Plan::Shape::data: return *found->direct;
      case Plan::Shape::list:
      case Plan::Shape::array: {
        Array out;
        if (found->items == nullptr) return Value(std::move(out));
        for (const Value& item : *found->items) {
          if (const Uid* uid = item.as_uid()) {
            auto resolved = build(*uid);
            if (!resolved) return resolved;
            out.push_back(std::move(*resolved));
          } else if (found->shape == Plan::Shape::list) {
            out.push_back(item);
          }
        }
        return Value(std::move(out));
      }
      case Plan::Shape::dictionary: {
        Dictionary out;
        for (const auto& [key_reference, value_reference] : found->pairs) {
          auto key = build(key_reference);
          if (!key) return key;
          auto item = build(value_reference);
          if (!item) return item;
          // Keys are made into text by key_text. insert replaces an earlier equal key in place,
          // keeping its first position.
          out.insert(key_text(*key), std::move(*item));
        }
        return Value(std::move(out));
      }
    }
    return stored;
  }

  // Strings stay as they are, integers and reals become decimal text, and any other key uses its
  // debug rendering.
  static std::string key_text(const Value& key) {
    if (const std::string* text = key.as_string()) return *text;
    if (const Integer* integer = key.as_integer()) return integer->to_string();
    if (const double* real = key.as_real()) return korvane::base::format_plain_decimal(*real);
    return to_debug_string(key);
  }

  const Array& objects_;
  std::vector<State> state_;
  std::vector<std::uint64_t> expansion_;
};

}  // namespace

// Dates and uids fail while the layout is built, before any bytes are written.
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
  return Unarchiver(*objects->as_array()).run(*root->as_uid());
}

// read() accepts either property-list format.
Result<Value> unarchive(std::span<const std::uint8_t> bytes) {
  auto value = read(bytes);
  if (!value) return value;
  return unarchive_value(*value);
}

}  // namespace plist
