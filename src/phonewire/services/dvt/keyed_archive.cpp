/*
 * Converts a property-list value to and from an NSKeyedArchiver object graph. Archiver flattens
 * the value into the "$objects" list, giving each container and leaf an index and linking them by
 * UIDs, with one shared class object per class name; archive wraps that list with "$top" and
 * writes it as a binary plist. Unarchiver follows UIDs back from the root, turning string, data,
 * array, set and dictionary objects into plain values, with a depth limit and an expansion count
 * bounding each decode.
 */
#include "phonewire/services/dvt/keyed_archive.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/number_format.hpp"
#include "plist/binary.hpp"
#include "plist/plist.hpp"

namespace phonewire::services::dvt {
namespace {

// Slot 0 of every archive built here; on reading, any object equal to this text resolves to an
// empty dictionary.
constexpr std::string_view kNull = "$null";
constexpr std::int64_t kArchiveVersion = 100000;

std::unexpected<plist::Error> fail(std::string message) {
  return std::unexpected(plist::Error{"keyed archive: " + std::move(message)});
}

// Builds the "$objects" list for one value; the constructor puts the null marker at index 0, so
// real objects start at 1.
class Archiver {
 public:
  Archiver() { objects_.emplace_back(std::string(kNull)); }

  // Returns the UID of the value's object; the root goes in at depth 0, so even a leaf nested 129
  // containers deep is refused.
  std::expected<plist::Uid, plist::Error> add(const plist::Value& value, std::size_t depth) {
    if (depth > kMaxArchiveDepth) return fail("value nested too deeply to archive");
    switch (value.kind()) {
      case plist::Kind::string:
      case plist::Kind::integer:
      case plist::Kind::real:
      case plist::Kind::boolean:
      case plist::Kind::data:
        return append(value);
      case plist::Kind::array:
        return add_array(*value.as_array(), depth);
      case plist::Kind::dictionary:
        return add_dictionary(*value.as_dictionary(), depth);
      case plist::Kind::date:
      case plist::Kind::uid:
        break;
    }
    return fail(fmt::format("a {} value cannot be archived", plist::kind_name(value.kind())));
  }

  // Moves the list out and leaves the archiver empty; call it once, after the root has been added.
  plist::Array take_objects() { return std::move(objects_); }

 private:
  plist::Uid append(plist::Value value) {
    objects_.push_back(std::move(value));
    return plist::Uid{objects_.size() - 1};
  }

  // Worked example: archiving ["a"] puts a placeholder at 1, "a" at 2 and the NSArray class object
  // at 3, then writes {"$class": UID 3, "NS.objects": [UID 2]} over slot 1 and returns UID 1.
  std::expected<plist::Uid, plist::Error> add_array(const plist::Array& array, std::size_t depth) {
    // The slot is reserved before any element is added, so the container's UID is known up front
    // and lies below those of its contents.
    const plist::Uid self = append(plist::Value{});
    plist::Array refs;
    for (const auto& element : array) {
      auto ref = add(element, depth + 1);
      if (!ref) return ref;
      refs.emplace_back(*ref);
    }
    plist::Dictionary object;
    object.insert("$class", class_ref("NSArray"));
    object.insert("NS.objects", std::move(refs));
    objects_[self.value] = std::move(object);
    return self;
  }

  std::expected<plist::Uid, plist::Error> add_dictionary(const plist::Dictionary& dictionary,
                                                              std::size_t depth) {
    // For {"k": 1}: placeholder at 1, key "k" at 2, value 1 at 3, NSDictionary class at 4; keys
    // and values pair up by position in the two lists.
    const plist::Uid self = append(plist::Value{});
    plist::Array keys;
    plist::Array values;
    for (const auto& [key, value] : dictionary) keys.emplace_back(append(key));
    for (const auto& [key, value] : dictionary) {
      auto ref = add(value, depth + 1);
      if (!ref) return ref;
      values.emplace_back(*ref);
    }
    plist::Dictionary object;
    object.insert("$class", class_ref("NSDictionary"));
    object.insert("NS.keys", std::move(keys));
    object.insert("NS.objects", std::move(values));
    objects_[self.value] = std::move(object);
    return self;
  }

  // One class object per class name, shared by every object of the class.
  plist::Uid class_ref(const std::string& name) {
    // A repeated name returns the UID recorded the first time, so a second list in the example
    // above reuses index 3.
    if (auto found = classes_.find(name); found != classes_.end()) return found->second;
    plist::Dictionary object;
    object.insert("$classes", plist::Array{plist::Value(name)});
    object.insert("$classname", name);
    const plist::Uid ref = append(std::move(object));
    classes_.emplace(name, ref);
    return ref;
  }

  plist::Array objects_;
  std::map<std::string, plist::Uid> classes_;
};

// Holds only a reference to the "$objects" list, so the list must outlive it; unarchive uses it as
// a temporary within one expression.
class Unarchiver {
 public:
  explicit Unarchiver(const plist::Array& objects) : objects_(objects) {}

  std::expected<plist::Value, plist::Error> resolve(plist::Uid ref, std::size_t depth) {
    if (ref.value >= objects_.size()) {
      return fail(fmt::format("reference {} lies outside the {} archived objects", ref.value, objects_.size()));
    }
    return resolve_object(objects_[ref.value], depth);
  }

 private:
  std::expected<plist::Value, plist::Error> resolve_object(const plist::Value& object, std::size_t depth) {
    // Depth grows by one for each followed reference, so an object that lists its own UID stops
    // here instead of recursing forever.
    if (depth > kMaxArchiveDepth) return fail("archived objects nested too deeply");
    // Every resolved object counts, leaves included, and again for each repeated reference: an
    // array listing one UID three times costs four.
    if (++expanded_ > kMaxArchiveExpansion) return fail("archive expands to too many objects");
    if (const auto* list = object.as_array()) return resolve_list(*list, depth);
    if (const auto* text = object.as_string(); text && *text == kNull) return plist::Value(plist::Dictionary{});
    const auto* dictionary = object.as_dictionary();
    if (!dictionary) return object;
    const auto* class_ref = dictionary->find("$class");
    if (!class_ref) return object;
    // Matching is by substring, so "NSMutableString" or "NSMutableDictionary" are handled like the
    // plain forms; an unreadable class gives an empty name that matches nothing.
    const std::string name = class_name(*class_ref);

    if (name.find("String") != std::string::npos) {
      // If the inner field is missing or of the wrong kind, the later checks still run, and if
      // none applies the object dictionary is returned.
      if (const auto* inner = dictionary->find("NS.string"); inner && inner->as_string()) return *inner;
    }
    if (name.find("Data") != std::string::npos) {
      if (const auto* inner = dictionary->find("NS.data"); inner && inner->as_data()) return *inner;
    }
    if (name.find("Dictionary") != std::string::npos) return resolve_dictionary(*dictionary, depth);
    // Sets come back as arrays; a missing or non-list "NS.objects" gives an empty array, and
    // members that are not UIDs are dropped.
    if (name.find("Array") != std::string::npos || name.find("Set") != std::string::npos) {
      plist::Array result;
      const auto* members = dictionary->find("NS.objects");
      if (members && members->as_array()) {
        for (const auto& member : *members->as_array()) {
          if (const auto* ref = member.as_uid()) {
            auto value = resolve(*ref, depth + 1);
            if (!value) return value;
            result.push_back(std::move(*value));
          }
        }
      }
      return plist::Value(std::move(result));
    }
    return object;
  }

  std::expected<plist::Value, plist::Error> resolve_list(const plist::Array& list, std::size_t depth) {
    plist::Array result;
    result.reserve(list.size());
    for (const auto& element : list) {
      if (const auto* ref = element.as_uid()) {
        auto value = resolve(*ref, depth + 1);
        if (!value) return value;
        result.push_back(std::move(*value));
      } else {
        result.push_back(element);
      }
    }
    return plist::Value(std::move(result));
  }

  std::expected<plist::Value, plist::Error> resolve_dictionary(const plist::Dictionary& object,
                                                                    std::size_t depth) {
    plist::Dictionary result;
    const auto* keys = object.find("NS.keys");
    const auto* values = object.find("NS.objects");
    if (!keys || !values || !keys->as_array() || !values->as_array()) return plist::Value(std::move(result));
    const auto& key_refs = *keys->as_array();
    const auto& value_refs = *values->as_array();
    // Pairs are taken up to the shorter of the two lists; a pair with either side not a UID is
    // skipped.
    for (std::size_t i = 0; i < key_refs.size() && i < value_refs.size(); ++i) {
      const auto* key_ref = key_refs[i].as_uid();
      const auto* value_ref = value_refs[i].as_uid();
      if (!key_ref || !value_ref) continue;
      auto key = resolve(*key_ref, depth + 1);
      if (!key) return key;
      auto value = resolve(*value_ref, depth + 1);
      if (!value) return value;
      // Keys become text, so an integer key 7 is stored as "7".
      result.insert(key_text(*key), std::move(*value));
    }
    return plist::Value(std::move(result));
  }

  // The class name of a "$class" reference; empty when it does not lead to a class object.
  std::string class_name(const plist::Value& class_ref) const {
    const auto* ref = class_ref.as_uid();
    if (!ref || ref->value >= objects_.size()) return {};
    const auto* object = objects_[ref->value].as_dictionary();
    if (!object) return {};
    const auto* name = object->find("$classname");
    return name && name->as_string() ? *name->as_string() : std::string{};
  }

  static std::string key_text(const plist::Value& key) {
    if (const auto* text = key.as_string()) return *text;
    if (const auto* integer = key.as_integer()) return integer->to_string();
    if (const auto* real = key.as_real()) return korvane::base::format_shortest(*real);
    return plist::to_debug_string(key);
  }

  const plist::Array& objects_;
  // Shared by the whole decode, so the limit covers the archive as a whole, not each branch.
  std::size_t expanded_ = 0;
};

}  // namespace

// Any value that cannot be archived, at any depth, fails the whole archive before anything is
// written.
std::expected<std::vector<std::uint8_t>, plist::Error> archive(const plist::Value& value) {
  Archiver archiver;
  auto root = archiver.add(value, 0);
  if (!root) return std::unexpected(root.error());
  plist::Dictionary top;
  top.insert("root", *root);
  plist::Dictionary document;
  document.insert("$archiver", "NSKeyedArchiver");
  document.insert("$version", kArchiveVersion);
  document.insert("$top", std::move(top));
  document.insert("$objects", archiver.take_objects());
  return plist::write_binary(document);
}

// Each missing or mistyped top-level piece fails with its own message before any reference is
// followed.
std::expected<plist::Value, plist::Error> unarchive(std::span<const std::uint8_t> bytes) {
  auto document = plist::read(bytes);
  if (!document) return std::unexpected(document.error());
  const auto* top_level = document->as_dictionary();
  if (!top_level) return fail("archive is not a dictionary");
  const auto* objects = top_level->find("$objects");
  if (!objects || !objects->as_array()) return fail("archive has no \"$objects\" list");
  const auto* top = top_level->find("$top");
  if (!top || !top->as_dictionary()) return fail("archive has no \"$top\" dictionary");
  const auto* root = top->as_dictionary()->find("root");
  if (!root || !root->as_uid()) return fail("archive has no \"root\" reference");
  return Unarchiver(*objects->as_array()).resolve(*root->as_uid(), 0);
}

}  // namespace phonewire::services::dvt
