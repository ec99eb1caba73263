// A seeded random sequence of typed accesses against a model of plain vectors: after every
// step each attribute reads back as the model says, the holder chain holds exactly the present
// optional attributes, and an undo returns the object, its arrays and its holders byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_text_access_private.h"

namespace {

using om_access_test::AccessTest;
using testkit::raised;

// A pointer element is modelled as a number: 0 for null, k for the k-th of a few objects made
// before the sequence starts; a string element too: 0 for null (read as ""), k for the text
// "sk".
enum Kind { kInt, kShort, kFloat, kLogical, kDate, kPointer, kString };

const char* const kTexts[] = {nullptr, "s1", "s2", "s3", "s4"};

// One one-dimensional attribute and its model: the values as they read back (narrowed), or no
// value at all for an absent optional attribute.
struct Modelled {
  int id;
  Kind kind;
  bool optional;
  int fixed;  // fixed length, 0 for a variable dimension
  std::optional<std::vector<double>> values;
};

date_s date_of(double v) {
  date_s d;
  std::memset(&d, 0, sizeof d);
  d.year = (short)v;
  d.day = 1;
  return d;
}

class AccessModel : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    p_ = add("p", OM_pointer_type, 0, nullptr);
    const int vstr = add("vstr", OM_string_type, 1, dims(-1));
    const int svstr = add("svstr", OM_string_type, 1, dims(-1), OM_interned_string_property);
    const int str4 = add("str4", OM_string_type, 1, dims(4));
    const int ovstr = add("ovstr", OM_string_type, 1, dims(-1), OM_optional_property);
    attributes_ = {
        {v_, kInt, false, 0, std::vector<double>{}},
        {vs_, kShort, false, 0, std::vector<double>{}},
        {vf_, kFloat, false, 0, std::vector<double>{}},
        {vl_, kLogical, false, 0, std::vector<double>{}},
        {vdt_, kDate, false, 0, std::vector<double>{}},
        {a10_, kInt, false, 10, std::vector<double>(10, 0.0)},
        {l4_, kLogical, false, 4, std::vector<double>(4, 0.0)},
        {ov_, kInt, true, 0, std::nullopt},
        {o8_, kInt, true, 8, std::nullopt},
        {ovl_, kLogical, true, 0, std::nullopt},
        {ovdt_, kDate, true, 0, std::nullopt},
        {vp_, kPointer, false, 0, std::vector<double>{}},
        {vstr, kString, false, 0, std::vector<double>{}},
        {svstr, kString, false, 0, std::vector<double>{}},
        {str4, kString, false, 4, std::vector<double>(4, 0.0)},
        {ovstr, kString, true, 0, std::nullopt},
    };
    object_ = make();
    for (OM_object_s*& target : targets_) target = make();
  }

  // What an int, double or logical value reads back as after its store.
  static double narrowed(Kind kind, double v) {
    switch (kind) {
      case kShort: return (int16_t)(int)v;
      case kFloat: return (float)v;
      case kLogical: return v != 0 ? 1 : 0;
      default: return v;
    }
  }

  // The model's number of a pointer, and the pointer of a number.
  double number_of(const void* p) const {
    for (size_t k = 0; k < targets_.size(); ++k)
      if (targets_[k] == p) return (double)(k + 1);
    return p == nullptr ? 0 : -1;
  }
  void* pointer_of(double v) const { return v == 0 ? nullptr : targets_[(size_t)v - 1]; }
  std::vector<void*> pointers_of(const std::vector<double>& v) const {
    std::vector<void*> out;
    for (double x : v) out.push_back(pointer_of(x));
    return out;
  }

  double read_elem(const Modelled& m, int i) {
    switch (m.kind) {
      case kInt:
      case kShort: return OM_vask_int_elem(object_, m.id, 1, i);
      case kFloat: return OM_vask_real_elem(object_, m.id, 1, i);
      case kLogical: return OM_vask_logical_elem(object_, m.id, 1, i) ? 1 : 0;
      case kDate: return OM_vask_date_elem(object_, m.id, 1, i).year;
      case kPointer: return number_of(OM_vask_pointer_elem(object_, m.id, 1, i));
      case kString: return number_of_text(OM_vask_string_elem(object_, m.id, 1, i));
    }
    return 0;
  }
  void write_elem(const Modelled& m, int i, double v) {
    switch (m.kind) {
      case kInt:
      case kShort: OM_vset_int_elem(object_, m.id, (int)v, 1, i); break;
      case kFloat: OM_vset_real_elem(object_, m.id, v, 1, i); break;
      case kLogical: OM_vset_logical_elem(object_, m.id, v != 0, 1, i); break;
      case kDate: OM_vset_date_elem(object_, m.id, date_of(v), 1, i); break;
      case kPointer: OM_vset_pointer_elem(object_, m.id, pointer_of(v), 1, i); break;
      case kString: OM_vset_string_elem(object_, m.id, kTexts[(int)v], 1, i); break;
    }
  }
  static double number_of_text(const char* text) { return text[0] == 0 ? 0 : text[1] - '0'; }
  static std::vector<const char*> texts_of(const std::vector<double>& v) {
    std::vector<const char*> out;
    for (double x : v) out.push_back(kTexts[(int)x]);
    return out;
  }
  // The model's values in each family's value type.
  struct Values {
    explicit Values(const std::vector<double>& v) : reals(v), ints(v.begin(), v.end()) {
      for (size_t i = 0; i < v.size() && i < 8; ++i) {
        flags[i] = v[i] != 0;
        dates[i] = date_of(v[i]);
      }
    }
    int n() const { return (int)reals.size(); }
    std::vector<double> reals;
    std::vector<int> ints;
    bool flags[8] = {};
    date_s dates[8] = {};
  };
  void write_plural(const Modelled& m, int start, const std::vector<double>& v) {
    const Values x(v);
    switch (m.kind) {
      case kInt:
      case kShort: OM_set_ints(object_, m.id, start, x.n(), x.ints.data()); break;
      case kFloat: OM_set_reals(object_, m.id, start, x.n(), x.reals.data()); break;
      case kLogical: OM_set_logicals(object_, m.id, start, x.n(), x.flags); break;
      case kDate: OM_set_dates(object_, m.id, start, x.n(), x.dates); break;
      case kPointer: OM_set_pointers(object_, m.id, start, x.n(), pointers_of(v).data()); break;
      case kString: OM_set_strings(object_, m.id, start, x.n(), texts_of(v).data()); break;
    }
  }
  void replace(const Modelled& m, int start, int n_delete, const std::vector<double>& v) {
    const Values x(v);
    const int n = x.n();
    switch (m.kind) {
      case kInt:
      case kShort: OM_replace_int_elems(object_, m.id, start, n_delete, n, x.ints.data(), 0, nullptr); break;
      case kFloat: OM_replace_real_elems(object_, m.id, start, n_delete, n, x.reals.data(), 0, nullptr); break;
      case kLogical: OM_replace_logical_elems(object_, m.id, start, n_delete, n, x.flags, 0, nullptr); break;
      case kDate: OM_replace_date_elems(object_, m.id, start, n_delete, n, x.dates, 0, nullptr); break;
      case kPointer:
        OM_replace_pointer_elems(object_, m.id, start, n_delete, n, pointers_of(v).data(), 0, nullptr);
        break;
      case kString:
        OM_replace_string_elems(object_, m.id, start, n_delete, n, texts_of(v).data(), 0, nullptr);
        break;
    }
  }

  // Every read agrees with the model.
  void verify(const char* step) {
    int present = 0;
    for (const Modelled& m : attributes_) {
      SCOPED_TRACE(std::string(step) + " on " + OM_ask_attribute_name(m.id));
      if (m.optional) {
        EXPECT_EQ(m.values.has_value(), OM_is_opt_att_present(object_, m.id));
      }
      if (!m.values) {
        EXPECT_EQ(580152, raised([&] { read_elem(m, 0); }).code);
        continue;
      }
      if (m.optional) ++present;
      const int length = (int)m.values->size();
      // A held fixed array has its whole length or none.
      const int expected_length = m.fixed > 0 && !m.optional ? m.fixed : length;
      if (!(m.optional && m.fixed > 0)) {
        EXPECT_EQ(expected_length, OM_ask_array_length(object_, m.id, 0, nullptr));
      }
      for (int i = 0; i < length; ++i) EXPECT_EQ((*m.values)[(size_t)i], read_elem(m, i)) << i;
      if (m.kind == kPointer) {
        std::vector<void*> all((size_t)length);
        OM_ask_pointers(object_, m.id, 0, length, all.data());
        EXPECT_EQ(pointers_of(*m.values), all);
      }
      EXPECT_EQ(580009, raised([&] { read_elem(m, m.fixed > 0 ? m.fixed : length); }).code);
    }
    EXPECT_EQ(pointer_of(simple_pointer_), OM_ask_pointer(object_, p_));
    // The chain holds one holder per present optional attribute, and nothing else.
    const auto* klass = OM_ask_class_of_class_id(object_->isa);
    const auto* head = (const OM_attribute_s*)klass->om_opt_att_values_att;
    ASSERT_NE(nullptr, head);
    int chained = 0;
    OM_opt_att_value_s* h = nullptr;
    std::memcpy(&h, (char*)object_ + head->offset, sizeof h);
    for (; h != nullptr && chained < 100; h = h->next) ++chained;
    EXPECT_EQ(present, chained);
  }

  // The bytes of the object, its arrays, its holders and their arrays, by address.
  std::map<const void*, std::vector<char>> snapshot() {
    std::map<const void*, std::vector<char>> bytes;
    const auto take = [&](const void* p) {
      if (p == nullptr) return;
      // The elements a resized array has room for beyond its count hold nothing.
      const int size = OM__instance_size((const OM_object_s*)p);
      std::vector<char> b((const char*)p, (const char*)p + size);
      // The undo bookkeeping bit of om_flags is the marks' own.
      b[2] = (char)(b[2] & ~OM__logged_flag);
      bytes[p] = b;
    };
    take(object_);
    for (const Modelled& m : attributes_) {
      if (m.fixed > 0 && !m.optional) continue;
      if (!m.optional) {
        take(OM__access_vla_at((char*)object_ + OM_ask_attribute_offset(object_->isa, m.id)));
        continue;
      }
      OM_opt_att_value_s* holder = OM__find_opt_att_value(
          object_, OM_ask_class_of_class_id(object_->isa), OM_ask_attribute_p(object_->isa, m.id), false);
      if (holder == nullptr) continue;
      take(holder);
      take(OM__access_holder_values((OM_object_s*)holder));
    }
    return bytes;
  }

  // One random step: the expected code from the model, then the call, then the model.
  void step(std::mt19937& rng) {
    // Now and then the simple pointer instead.
    if (rng() % 8 == 0) {
      const double v = (double)(rng() % (targets_.size() + 1));
      EXPECT_EQ(pointer_of(v), OM_set_pointer(object_, p_, pointer_of(v)));
      simple_pointer_ = v;
      return;
    }
    Modelled& m = attributes_[rng() % attributes_.size()];
    const bool absent = !m.values.has_value();
    const int length = absent ? 0 : (int)m.values->size();
    const int extent = m.fixed > 0 ? m.fixed : length;
    const auto value = [&] {
      return narrowed(m.kind, m.kind == kLogical ? (double)(rng() % 2)
                              : m.kind == kDate  ? (double)(1990 + rng() % 50)
                              : m.kind == kPointer ? (double)(rng() % (targets_.size() + 1))
                              : m.kind == kString  ? (double)(rng() % 5)
                              : m.kind == kFloat ? (double)(int)(rng() % 2000) / 7.0
                                                 : (double)(int)(rng() % 200000) - 100000);
    };
    std::vector<double> model = absent ? std::vector<double>{} : *m.values;
    int code = 0;
    std::function<void()> call;
    const unsigned op = rng() % 7;
    switch (op) {
      case 0: {  // one element, possibly one past the end
        const int i = (int)(rng() % (unsigned)(extent + 2));
        const double v = value();
        if (m.fixed > 0) {
          if (i >= m.fixed) code = 580009;
          else {
            if (m.optional && absent) model.assign((size_t)m.fixed, 0.0);
            model[(size_t)i] = v;
          }
        } else if (m.kind == kString && (m.optional ? i > length : i >= length)) {
          // A string element write never lengthens an array; an optional one grows its holder
          // by one element.
          code = 580009;
        } else if (i > length) {
          code = m.optional ? (m.kind == kLogical ? 0 : 580009) : 580055;
          // A logical array grows by a step and one more.
          if (code == 0) { model.resize((size_t)i + 1, 0.0); model[(size_t)i] = v; }
        } else if (i == length) {
          model.push_back(v);
        } else {
          model[(size_t)i] = v;
        }
        call = [&, i, v] { write_elem(m, i, v); };
        break;
      }
      case 1: {  // a plural write
        const int n = (int)(rng() % 4);
        const int start = (int)(rng() % (unsigned)(extent + 2));
        std::vector<double> v;
        for (int k = 0; k < n; ++k) v.push_back(value());
        if (m.fixed > 0) {
          if (start + n > m.fixed) code = 580009;
          else {
            if (m.optional && absent) model.assign((size_t)m.fixed, 0.0);
            for (int k = 0; k < n; ++k) model[(size_t)(start + k)] = v[(size_t)k];
          }
        } else if (start > length) {
          // Strings refuse a gap with words of their own.
          code = m.kind == kString ? 580009 : 580055;
        } else {
          if ((size_t)(start + n) > model.size()) model.resize((size_t)(start + n));
          for (int k = 0; k < n; ++k) model[(size_t)(start + k)] = v[(size_t)k];
        }
        call = [&, start, v] { write_plural(m, start, v); };
        break;
      }
      case 2: {  // a replacement
        if (m.fixed > 0) return;
        const int start = (int)(rng() % (unsigned)(length + 2));
        const int n_delete = (int)(rng() % 3);
        std::vector<double> v;
        for (int k = (int)(rng() % 3); k > 0; --k) v.push_back(value());
        if (absent) code = 580152;
        else if (start > length || start + n_delete > length) code = 580055;
        else {
          model.erase(model.begin() + start, model.begin() + start + n_delete);
          model.insert(model.begin() + start, v.begin(), v.end());
        }
        call = [&, start, n_delete, v] { replace(m, start, n_delete, v); };
        break;
      }
      case 3: {  // a new length
        if (m.fixed > 0) return;
        const int n = (int)(rng() % (unsigned)(length + 4));
        model.resize((size_t)n, 0.0);
        call = [&, n] { OM_set_array_length(object_, m.id, n, 0, nullptr); };
        break;
      }
      case 4: {  // a removal
        if (m.fixed > 0) return;
        const int start = (int)(rng() % (unsigned)(length + 2));
        const int count = (int)(rng() % 3);
        if (absent) code = 580152;
        else if (start > length || start + count > length) code = 580055;
        else model.erase(model.begin() + start, model.begin() + start + count);
        call = [&, start, count] { OM_remove_elems(object_, m.id, start, count, 0, nullptr); };
        break;
      }
      case 5: {  // a reordering
        const int start = (int)(rng() % (unsigned)(extent + 1));
        const int count = (int)(rng() % 3);
        const int new_start = (int)(rng() % (unsigned)(extent + 1));
        if (absent) code = 580152;
        else if (start + count > extent || new_start + count > extent) code = 580009;
        else {
          std::vector<double> block(model.begin() + start, model.begin() + start + count);
          model.erase(model.begin() + start, model.begin() + start + count);
          model.insert(model.begin() + new_start, block.begin(), block.end());
        }
        call = [&, start, count, new_start] {
          OM_reorder_elems(object_, m.id, start, count, new_start, 0, nullptr);
        };
        break;
      }
      default: {  // removal of an optional attribute
        if (!m.optional) return;
        call = [&] { OM_remove_opt_att(object_, m.id); };
        code = -1;
        break;
      }
    }
    const testkit::Raised r = raised(call);
    if (code == -1) {
      m.values.reset();
      return;
    }
    ASSERT_EQ(code, r.code) << OM_ask_attribute_name(m.id) << ": " << r.message;
    if (code != 0) {
      // A write into a variable optional array has made the holder before its range refusal.
      if (m.optional && m.fixed == 0 && op <= 1 && absent) m.values = std::vector<double>{};
      return;
    }
    // Setting the length of an optional attribute to 0 removes it.
    if (m.optional && model.empty() && m.fixed == 0 &&
        !OM_is_opt_att_present(object_, m.id)) {
      m.values.reset();
      return;
    }
    m.values = model;
  }

  std::vector<Modelled> attributes_;
  OM_object_s* object_ = nullptr;
  std::vector<OM_object_s*> targets_ = std::vector<OM_object_s*>(3, nullptr);
  int p_ = 0;
  double simple_pointer_ = 0;
};

TEST_F(AccessModel, RandomAccessesAgreeWithTheModelAndUndoRestoresThem) {
  // Each run takes the test run's seed (--gtest_random_seed repeats one).
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed() != 0
                            ? (unsigned)testing::UnitTest::GetInstance()->random_seed()
                            : 20261216u;
  std::printf("model seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const auto before = snapshot();
    const std::vector<Modelled> model_before = attributes_;
    const double simple_before = simple_pointer_;
    const int mark = OM_place_undo_mark();
    for (int i = 0; i < 60; ++i) {
      step(rng);
      if (HasFatalFailure()) return;
      verify("step");
    }
    if (round % 2 == 0) {
      ASSERT_TRUE(OM_undo(mark));
      attributes_ = model_before;
      simple_pointer_ = simple_before;
      verify("undo");
      const auto after = snapshot();
      ASSERT_EQ(before.size(), after.size());
      for (const auto& [address, bytes] : before) {
        ASSERT_TRUE(after.count(address)) << address;
        EXPECT_EQ(bytes, after.at(address)) << "object at " << address;
      }
    } else {
      OM_remove_undo_mark(mark);
    }
    EXPECT_EQ(0, OM_check_storage());
  }
}

}  // namespace
