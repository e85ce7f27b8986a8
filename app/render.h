// The value rendering of the program's report lines: a plain text form of
// strings, integers, lists, maps and records, nested to any depth.
//
//   Render(std::vector<std::string>{"a", "b"})      -> "[a b]"
//   Render(std::map<std::string, int>{{"b", 2}, {"a", -1}})  -> "map[a:-1 b:2]"
//   Render(league::Team{"red", {}})                 -> "{red []}"

#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <limits>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace app {
namespace render_internal {

// A record offers its fields, in the order they are rendered, as a tuple of
// references.
template <typename T>
concept Record = requires(const T& value) { std::tuple_size<decltype(value.Fields())>::value; };

// The strings this program has. Any other (a C string, nullptr) has no
// rendering.
template <typename T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view>;

// Characters are not integers here: a character, or a string of one of
// these types other than the two above, has no rendering. std::int8_t and
// std::uint8_t (signed and unsigned char) are integers.
template <typename T>
concept Character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
                    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !Character<T>;

// A shared or unique pointer; a null one stands for an empty value.
template <typename T>
concept Pointer = requires(const T& value) {
  typename T::element_type;
  *value;
  value == nullptr;
  requires std::default_initializable<typename T::element_type>;
};

template <typename T>
concept Map = std::ranges::forward_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept List = std::ranges::forward_range<T> && !Text<T> && !Map<T>;

template <typename T>
void RenderTo(std::string& out, const T& value);

template <typename Range, typename Each>
void RenderJoined(std::string& out, const Range& items, Each each) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out += ' ';
    }
    first = false;
    each(item);
  }
}

template <typename T>
void RenderTo(std::string& out, const T& value) {
  if constexpr (Text<T>) {
    out += value;
  } else if constexpr (Integer<T>) {
    // digits10 + 1 digits at most, and a sign.
    std::array<char, std::numeric_limits<T>::digits10 + 2> digits{};
    const auto converted = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), converted.ptr);
  } else if constexpr (Pointer<T>) {
    if (value == nullptr) {
      RenderTo(out, typename T::element_type{});
    } else {
      RenderTo(out, *value);
    }
  } else if constexpr (Map<T>) {
    // Entries in ascending key order, whatever order the map stores them in.
    // Strings compare their bytes as unsigned, so "b" < "\xC3..." and a key
    // sorts before every key it is a prefix of.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(static_cast<std::size_t>(std::ranges::distance(value)));
    std::ranges::transform(value, std::back_inserter(entries),
                           [](const auto& entry) { return &entry; });
    std::ranges::sort(entries, {}, [](const auto* entry) -> const auto& { return entry->first; });
    out += "map[";
    RenderJoined(out, entries, [&out](const auto* entry) {
      RenderTo(out, entry->first);
      out += ':';
      RenderTo(out, entry->second);
    });
    out += ']';
  } else if constexpr (List<T>) {
    out += '[';
    RenderJoined(out, value, [&out](const auto& element) { RenderTo(out, element); });
    out += ']';
  } else if constexpr (Record<T>) {
    out += '{';
    using Fields = decltype(value.Fields());
    if constexpr (std::tuple_size_v<Fields> != 0) {
      std::apply(
          [&out](const auto& first, const auto&... rest) {
            RenderTo(out, first);
            ((out += ' ', RenderTo(out, rest)), ...);
          },
          value.Fields());
    }
    out += '}';
  } else {
    static_assert(Record<T>, "no rendering for this type");
  }
}

}  // namespace render_internal

// Returns the text form of `value`:
// - a string (`std::string` or `std::string_view`): its bytes as they are,
//   no quotes or escapes;
// - an integer: its decimal digits, "-" in front of a negative one;
// - a list: "[" elements separated by one space "]";
// - a map: "map[" key:value entries separated by one space "]", in ascending
//   key order: string keys compared byte by byte, other keys by their
//   comparison operators; entries whose keys compare equal (a multimap's) in
//   no fixed order;
// - a record (a type with `Fields()`): "{" its fields separated by one space
//   "}", with no type or field names; "{}" for one without fields;
// - a null shared or unique pointer: the rendering of an empty value, "[]"
//   or "map[]".
// Nested values are rendered by the same rules. Any other type, a C string
// or nullptr among them, fails to compile.
template <typename T>
[[nodiscard]] std::string Render(const T& value) {
  std::string out;
  render_internal::RenderTo(out, value);
  return out;
}

}  // namespace app
