#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace plist {

using Data = std::vector<std::uint8_t>;

// An integer from the signed 64-bit minimum to the unsigned 64-bit maximum.
class Integer {
 public:
  constexpr Integer() = default;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Integer(T value) : bits_(static_cast<std::uint64_t>(value)) {  // NOLINT: implicit on purpose
    if constexpr (std::is_signed_v<T>) negative_ = value < 0;
  }

  constexpr bool negative() const { return negative_; }
  // Two's-complement bits of a negative value, the plain value otherwise.
  constexpr std::uint64_t bits() const { return bits_; }
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  // Plain decimal, with a minus sign when negative.
  std::string to_string() const;

  friend constexpr bool operator==(const Integer&, const Integer&) = default;

 private:
  std::uint64_t bits_ = 0;
  bool negative_ = false;
};

// A reference into a keyed archive's object list.
struct Uid {
  std::uint64_t value = 0;
  friend constexpr bool operator==(const Uid&, const Uid&) = default;
};

// An absolute time, kept as binary property lists keep it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  static constexpr std::int64_t kUnixSecondsAt2001 = 978'307'200;
  double seconds_since_2001 = 0;

  static Date from_unix_seconds(std::int64_t unix_seconds) {
    return Date{static_cast<double>(unix_seconds - kUnixSecondsAt2001)};
  }
  friend constexpr bool operator==(const Date&, const Date&) = default;
};

class Value;
using Array = std::vector<Value>;

// A map from text keys to values that keeps the order in which keys were first inserted.
// Inserting an existing key replaces its value in place.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Adds `key` at the end, or replaces the value of an existing key where it stands.
  Value& insert(std::string key, Value value);
  // Removes `key`; false when it was absent.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // Same keys with equal values, in any order.
  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  // Dictionaries this small are searched linearly; bigger ones keep a key index.
  static constexpr std::size_t kIndexThreshold = 16;
  std::optional<std::size_t> position(std::string_view key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

enum class Kind { string, integer, real, boolean, data, date, array, dictionary, uid };
std::string_view kind_name(Kind kind);

// One property-list value.
class Value {
 public:
  using Storage = std::variant<std::string, Integer, double, bool, Data, Date, Array, Dictionary, Uid>;

  // An empty dictionary.
  Value() : storage_(Dictionary{}) {}
  Value(std::string text) : storage_(std::move(text)) {}
  Value(std::string_view text) : storage_(std::string(text)) {}
  Value(const char* text) : storage_(std::string(text)) {}
  Value(Integer integer) : storage_(integer) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T integer) : storage_(Integer(integer)) {}
  template <std::floating_point T>
  Value(T real) : storage_(static_cast<double>(real)) {}
  template <typename T>
    requires std::same_as<T, bool>
  Value(T boolean) : storage_(boolean) {}
  Value(Data data) : storage_(std::move(data)) {}
  Value(Date date) : storage_(date) {}
  Value(Array array) : storage_(std::move(array)) {}
  Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}
  Value(Uid uid) : storage_(uid) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&storage_); }
  template <typename T>
  T* get() { return std::get_if<T>(&storage_); }

  const std::string* as_string() const { return get<std::string>(); }
  const Integer* as_integer() const { return get<Integer>(); }
  const double* as_real() const { return get<double>(); }
  const bool* as_boolean() const { return get<bool>(); }
  const Data* as_data() const { return get<Data>(); }
  const Date* as_date() const { return get<Date>(); }
  const Array* as_array() const { return get<Array>(); }
  const Dictionary* as_dictionary() const { return get<Dictionary>(); }
  Dictionary* as_dictionary() { return get<Dictionary>(); }
  const Uid* as_uid() const { return get<Uid>(); }

  const Storage& storage() const { return storage_; }

  // Same kind and same value; reals compare as doubles.
  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// Defined once Value is complete.
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }

}  // namespace plist
