// Field descriptions of wire records.
//
// A record is a plain struct of int64_t, std::string and IntList fields. Each
// record type declares, once and next to its definition, the ordered list of
// its fields (wire name and kind) through NF_RECORD. Every codec walks that
// list, so the wire key of a field is its declared name, letter case included,
// and fields travel in declaration order.
//
//   struct Request {
//     std::string Name;
//     int64_t UserId = 0;
//   };
//   NF_RECORD(Request, "proto.Request", Name, UserId)
//
// The description is built on first use (a function-local static, so the
// first use is thread-safe) and lives for the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// An integer list that may be absent: absent is not the same as empty.
using IntList = std::optional<std::vector<int64_t>>;

enum class FieldKind : uint8_t { Int, String, IntList };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  // Returns the address of this field inside a record of the owning type.
  void* (*access)(void* record);

  int64_t& asInt(void* record) const { return *static_cast<int64_t*>(access(record)); }
  std::string& asString(void* record) const { return *static_cast<std::string*>(access(record)); }
  IntList& asList(void* record) const { return *static_cast<IntList*>(access(record)); }
  const int64_t& asInt(const void* record) const { return asInt(const_cast<void*>(record)); }
  const std::string& asString(const void* record) const {
    return asString(const_cast<void*>(record));
  }
  const IntList& asList(const void* record) const { return asList(const_cast<void*>(record)); }
};

struct RecordInfo {
  std::string_view typeName;  // used in error texts that name the value's type
  std::span<const FieldInfo> fields;
  void (*reset)(void* record);  // sets every field to zero, empty or absent

  // The field named exactly name, or nullptr. The search starts at hint and
  // wraps around; a match moves hint past the field, so names that come in
  // declaration order are each found at the first try.
  const FieldInfo* find(std::string_view name, size_t& hint) const {
    const size_t n = fields.size();
    for (size_t tried = 0; tried < n; ++tried) {
      size_t idx = hint + tried < n ? hint + tried : hint + tried - n;
      if (fields[idx].name == name) {
        hint = idx + 1 < n ? idx + 1 : 0;
        return &fields[idx];
      }
    }
    return nullptr;
  }
};

namespace detail {
template <class T>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Owner = C;
  using Field = F;
};

template <auto Member>
void* accessMember(void* record) {
  using Owner = typename MemberTraits<decltype(Member)>::Owner;
  return &(static_cast<Owner*>(record)->*Member);
}

template <class F>
constexpr FieldKind kindOf() {
  if constexpr (std::is_same_v<F, int64_t>) {
    return FieldKind::Int;
  } else if constexpr (std::is_same_v<F, std::string>) {
    return FieldKind::String;
  } else {
    static_assert(std::is_same_v<F, IntList>, "record fields are int64_t, std::string or IntList");
    return FieldKind::IntList;
  }
}

template <auto Member>
constexpr FieldInfo makeField(std::string_view name) {
  using F = typename MemberTraits<decltype(Member)>::Field;
  return FieldInfo{name, kindOf<F>(), &accessMember<Member>};
}

template <class R>
void resetRecord(void* record) {
  *static_cast<R*>(record) = R{};
}
}  // namespace detail

// recordInfo<R>() finds the description declared by NF_RECORD through
// argument-dependent lookup on describeRecord(const R*).
template <class R>
const RecordInfo& recordInfo() {
  return describeRecord(static_cast<const R*>(nullptr));
}

template <class R>
concept Record = requires {
  describeRecord(static_cast<const R*>(nullptr));
};

// The sizes of an encoding's parts, for sizing an output buffer ahead so that
// it grows once per record rather than by repeated doubling.
struct SizeModel {
  size_t record;       // the record's own framing
  size_t perField;     // framing around each field name
  size_t intValue;     // an integer
  size_t stringExtra;  // a string beyond its bytes
  size_t listExtra;    // a list beyond its elements (also an absent list)
  size_t listItem;     // each list element
};

inline size_t estimateSize(const RecordInfo& info, const void* record, const SizeModel& m) {
  size_t n = m.record;
  for (const FieldInfo& f : info.fields) {
    n += m.perField + f.name.size();
    switch (f.kind) {
      case FieldKind::Int:
        n += m.intValue;
        break;
      case FieldKind::String:
        n += m.stringExtra + f.asString(record).size();
        break;
      case FieldKind::IntList: {
        const IntList& list = f.asList(record);
        n += m.listExtra + (list ? m.listItem * list->size() : 0);
        break;
      }
    }
  }
  return n;
}

// Makes room in out for a record of the estimated size, keeping growth
// geometric when a caller appends many records to one buffer.
inline void reserveFor(std::string& out, const RecordInfo& info, const void* record,
                       const SizeModel& m) {
  const size_t need = out.size() + estimateSize(info, record, m);
  if (need > out.capacity()) out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
}

// A record seen through its description, for code that is not a template.
struct RecordRef {
  void* ptr = nullptr;
  const RecordInfo* info = nullptr;

  template <Record R>
  static RecordRef of(R& r) {
    return RecordRef{&r, &recordInfo<R>()};
  }
};

}  // namespace base

#define NF_RECORD_FIELD_(Type, f) ::base::detail::makeField<&Type::f>(#f)
#define NF_RECORD_EXPAND_(x) x
#define NF_RECORD_MAP1_(T, a) NF_RECORD_FIELD_(T, a)
#define NF_RECORD_MAP2_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP1_(T, __VA_ARGS__))
#define NF_RECORD_MAP3_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP2_(T, __VA_ARGS__))
#define NF_RECORD_MAP4_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP3_(T, __VA_ARGS__))
#define NF_RECORD_MAP5_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP4_(T, __VA_ARGS__))
#define NF_RECORD_MAP6_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP5_(T, __VA_ARGS__))
#define NF_RECORD_MAP7_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP6_(T, __VA_ARGS__))
#define NF_RECORD_MAP8_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP7_(T, __VA_ARGS__))
#define NF_RECORD_MAP9_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP8_(T, __VA_ARGS__))
#define NF_RECORD_MAP10_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP9_(T, __VA_ARGS__))
#define NF_RECORD_MAP11_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP10_(T, __VA_ARGS__))
#define NF_RECORD_MAP12_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP11_(T, __VA_ARGS__))
#define NF_RECORD_MAP13_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP12_(T, __VA_ARGS__))
#define NF_RECORD_MAP14_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP13_(T, __VA_ARGS__))
#define NF_RECORD_MAP15_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP14_(T, __VA_ARGS__))
#define NF_RECORD_MAP16_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP15_(T, __VA_ARGS__))
#define NF_RECORD_MAP17_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP16_(T, __VA_ARGS__))
#define NF_RECORD_MAP18_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP17_(T, __VA_ARGS__))
#define NF_RECORD_MAP19_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP18_(T, __VA_ARGS__))
#define NF_RECORD_MAP20_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP19_(T, __VA_ARGS__))
#define NF_RECORD_MAP21_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP20_(T, __VA_ARGS__))
#define NF_RECORD_MAP22_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP21_(T, __VA_ARGS__))
#define NF_RECORD_MAP23_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP22_(T, __VA_ARGS__))
#define NF_RECORD_MAP24_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP23_(T, __VA_ARGS__))
#define NF_RECORD_MAP25_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP24_(T, __VA_ARGS__))
#define NF_RECORD_MAP26_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP25_(T, __VA_ARGS__))
#define NF_RECORD_MAP27_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP26_(T, __VA_ARGS__))
#define NF_RECORD_MAP28_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP27_(T, __VA_ARGS__))
#define NF_RECORD_MAP29_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP28_(T, __VA_ARGS__))
#define NF_RECORD_MAP30_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP29_(T, __VA_ARGS__))
#define NF_RECORD_MAP31_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP30_(T, __VA_ARGS__))
#define NF_RECORD_MAP32_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP31_(T, __VA_ARGS__))
#define NF_RECORD_MAP33_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP32_(T, __VA_ARGS__))
#define NF_RECORD_MAP34_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP33_(T, __VA_ARGS__))
#define NF_RECORD_MAP35_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP34_(T, __VA_ARGS__))
#define NF_RECORD_MAP36_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP35_(T, __VA_ARGS__))
#define NF_RECORD_MAP37_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP36_(T, __VA_ARGS__))
#define NF_RECORD_MAP38_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP37_(T, __VA_ARGS__))
#define NF_RECORD_MAP39_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP38_(T, __VA_ARGS__))
#define NF_RECORD_MAP40_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP39_(T, __VA_ARGS__))
#define NF_RECORD_MAP41_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP40_(T, __VA_ARGS__))
#define NF_RECORD_MAP42_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP41_(T, __VA_ARGS__))
#define NF_RECORD_MAP43_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP42_(T, __VA_ARGS__))
#define NF_RECORD_MAP44_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP43_(T, __VA_ARGS__))
#define NF_RECORD_MAP45_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP44_(T, __VA_ARGS__))
#define NF_RECORD_MAP46_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP45_(T, __VA_ARGS__))
#define NF_RECORD_MAP47_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP46_(T, __VA_ARGS__))
#define NF_RECORD_MAP48_(T, a, ...) \
  NF_RECORD_FIELD_(T, a), NF_RECORD_EXPAND_(NF_RECORD_MAP47_(T, __VA_ARGS__))
// Up to 48 fields.
#define NF_RECORD_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16,     \
                        _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, \
                        _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, \
                        _47, _48, N, ...)                                                          \
  N
#define NF_RECORD_FIELDS_(T, ...)                                                               \
  NF_RECORD_EXPAND_(NF_RECORD_PICK_(                                                            \
      __VA_ARGS__, NF_RECORD_MAP48_, NF_RECORD_MAP47_, NF_RECORD_MAP46_, NF_RECORD_MAP45_,      \
      NF_RECORD_MAP44_, NF_RECORD_MAP43_, NF_RECORD_MAP42_, NF_RECORD_MAP41_, NF_RECORD_MAP40_, \
      NF_RECORD_MAP39_, NF_RECORD_MAP38_, NF_RECORD_MAP37_, NF_RECORD_MAP36_, NF_RECORD_MAP35_, \
      NF_RECORD_MAP34_, NF_RECORD_MAP33_, NF_RECORD_MAP32_, NF_RECORD_MAP31_, NF_RECORD_MAP30_, \
      NF_RECORD_MAP29_, NF_RECORD_MAP28_, NF_RECORD_MAP27_, NF_RECORD_MAP26_, NF_RECORD_MAP25_, \
      NF_RECORD_MAP24_, NF_RECORD_MAP23_, NF_RECORD_MAP22_, NF_RECORD_MAP21_, NF_RECORD_MAP20_, \
      NF_RECORD_MAP19_, NF_RECORD_MAP18_, NF_RECORD_MAP17_, NF_RECORD_MAP16_, NF_RECORD_MAP15_, \
      NF_RECORD_MAP14_, NF_RECORD_MAP13_, NF_RECORD_MAP12_, NF_RECORD_MAP11_, NF_RECORD_MAP10_, \
      NF_RECORD_MAP9_, NF_RECORD_MAP8_, NF_RECORD_MAP7_, NF_RECORD_MAP6_, NF_RECORD_MAP5_,      \
      NF_RECORD_MAP4_, NF_RECORD_MAP3_, NF_RECORD_MAP2_, NF_RECORD_MAP1_)(T, __VA_ARGS__))

// Declares the field description of record Type (at namespace scope, in the
// namespace of Type). TypeName is the name error texts use for the type.
#define NF_RECORD(Type, TypeName, ...)                                                          \
  inline const ::base::RecordInfo& describeRecord(const Type*) {                                \
    static const ::base::FieldInfo fields[] = {NF_RECORD_FIELDS_(Type, __VA_ARGS__)};           \
    static const ::base::RecordInfo info{TypeName, fields, &::base::detail::resetRecord<Type>}; \
    return info;                                                                                \
  }

// The transport's code names this as rpc:: from before it moved to base.
namespace rpc {
using namespace ::base;  // NOLINT(google-build-using-namespace)
}  // namespace rpc
