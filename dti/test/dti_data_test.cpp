// KubDtiData: default and explicit settings, the dump, the byte form and its checked reader, the
// Setting/MPG menu actions with scripted dialogs, and the built-in direction table.

#include "dti/dti_data.h"
#include "testing/console_capture.h"
#include "dti/gradient_vectors.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

// Scripted dialogs: value entries answer from a queue; message boxes and beeps are recorded.
struct ScriptedUi {
  // An entry is used up by the dialog that reads it, so the answers must stand in the order the
  // dialogs open. A queue that has run out also answers Cancel, so a dialog without a scripted
  // answer changes no value.
  std::vector<std::string> answers; // next value typed; "" at the front means Cancel
  std::vector<std::string> prompts; // label and prefilled text of each value dialog
  std::vector<std::string> boxes;   // title|text|w|h of each message box
  int beeps = 0;

  // Registers this object as the user pointer of the callbacks, which the captureless lambdas cast
  // back to reach the queue and the records. The object must therefore stay at one address while
  // it is registered.
  ScriptedUi() {
    KubUiCallbacks t{};
    t.user = this;
    t.value_entry = [](void* u, const char* label, char* buffer, size_t capacity) -> int32_t {
      auto* self = static_cast<ScriptedUi*>(u);
      // Recorded before the answer overwrites the buffer, so the entry shows the text the caller
      // prefilled, for example "So (b=0) Ch.|1".
      self->prompts.push_back(std::string(label) + "|" + buffer);
      if (self->answers.empty() || self->answers.front().empty()) {
        // Only a scripted "" has an entry to remove; erasing from an empty vector would be
        // undefined.
        if (!self->answers.empty())
          self->answers.erase(self->answers.begin());
        return KUB_VALUE_CANCEL;
      }
      // Bounded by the caller's capacity, so a longer answer is cut and still ends in a null
      // character.
      std::snprintf(buffer, capacity, "%s", self->answers.front().c_str());
      self->answers.erase(self->answers.begin());
      return KUB_VALUE_OK;
    };
    t.message_box = [](void* u, const char* title, const char* text, int w, int h) {
      static_cast<ScriptedUi*>(u)->boxes.push_back(std::string(title) + "|" + text + "|" + std::to_string(w) + "|" +
                                                   std::to_string(h));
    };
    t.beep = [](void* u) { ++static_cast<ScriptedUi*>(u)->beeps; };
    kub_set_ui_callbacks(&t);
  }
  // The registered user pointer is this object, so the registration has to end with its lifetime.
  ~ScriptedUi() { kub_set_ui_callbacks(nullptr); }
  // A copy would not be the registered object, yet its destructor would drop the callbacks while
  // the first one still needs them.
  ScriptedUi(const ScriptedUi&) = delete;
  ScriptedUi& operator=(const ScriptedUi&) = delete;
};

// c signed 16-bit grey channels of 2×2×2 voxels, voxel values 100·ch + index.
kub::RawVolumePtr make_volume(int32_t c, int32_t unit_of_last = KUB_VOXEL_UNIT_SINT16) {
  const KubIntSize4D size{2, 2, 2, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16), types(static_cast<size_t>(c), 0);
  // With c = 0 the vector is empty and back() would be undefined.
  if (c > 0)
    units.back() = unit_of_last;
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units.data(), types.data())};
  // Only signed 16-bit channels are filled, since the int16_t access would not fit another unit.
  // The largest volume used here has 140 channels, so the top value is 100·139 + 7 = 13907, well
  // within int16_t.
  for (int32_t ch = 0; ch < c; ++ch)
    if (units[static_cast<size_t>(ch)] == KUB_VOXEL_UNIT_SINT16)
      for (int i = 0; i < 8; ++i)
        kub_channel<int16_t>(v.get(), ch)[i] = static_cast<int16_t>(100 * ch + i);
  return v;
}

const std::string k_sep = "---------------------------------------------------\n";
// Built from k_sep, which must stay defined above it: constants in one source file are initialised
// from top to bottom.
const std::string k_not_ready = k_sep + "  MPG setting NOT ready. Analysis NOT executable.\n" + k_sep;

// Sums 1/distance over the pairs of directions in the row for n, with j < i so that a pair counts
// once. Row 0 holds six directions, so n must be at least 6. Two opposite unit vectors are 2 apart
// and add 0.5; two equal ones would give an infinite sum and fail the comparison.
double row_energy(int n) {
  const float(*row)[3] = gradient_vectors[n - 6];
  double e = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) {
      const double dx = row[i][0] - row[j][0], dy = row[i][1] - row[j][1], dz = row[i][2] - row[j][2];
      e += 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  return e;
}

} // namespace

TEST(DtiData, SevenChannelVolumeGetsTheSixDirectionDefault) {
  ConsoleCapture console;
  auto vol = make_volume(7);
  KubDtiData* raw = nullptr;
  ASSERT_EQ(create_dti_data(vol.get(), &raw), 1);
  // Takes over the created data but not the volume, which stays with vol. As vol is declared
  // first, it is destroyed last and the data never points to a freed volume.
  kub::DtiDataPtr d{raw};
  EXPECT_EQ(d->volume, vol.get());
  EXPECT_EQ(d->num_DTI_channels, 7);
  EXPECT_EQ(d->num_So_channels, 1);
  EXPECT_EQ(d->ready, 1);
  EXPECT_EQ(d->voxel_size, 0.0f);
  EXPECT_EQ(d->b_values[0], 0.0f);
  EXPECT_EQ(d->MPG_vectors[0].x, 0.0f);
  // Channel 0 is the b=0 channel, so direction k of row 0 lands on channel 1 + k.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d->b_values[1 + k], 1000.0f);
    EXPECT_EQ(d->MPG_vectors[1 + k].x, gradient_vectors[0][k][0]);
    EXPECT_EQ(d->MPG_vectors[1 + k].y, gradient_vectors[0][k][1]);
    EXPECT_EQ(d->MPG_vectors[1 + k].z, gradient_vectors[0][k][2]);
  }
  EXPECT_EQ(KUBdti_GetUniformBvalueOfDTI(d.get()), 1000.0f);
}

TEST(DtiData, DumpOfTheSevenChannelDefault) {
  auto vol = make_volume(7);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 7)};
  ASSERT_TRUE(d);
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 7), 1);
  // Capturing starts after the setup, so the text compared below comes from the dump alone.
  ConsoleCapture console;
  KUBdti_DumpMPGvectorSetting(d.get());
  const std::string expected = k_sep + "  MPG setting seems to be ready for analysis\n" + k_sep +
                               " Total channels: 7\n"
                               " DTI channels: 7\n"
                               " b=0 channels: 1\n"
                               " b>0 channels: 6\n" +
                               k_sep +
                               "   1   b=0.0, g=(0.000, 0.000, 0.000)\n"
                               "   2   b=1000.0, g=(0.707, 0.000, 0.707)\n"
                               "   3   b=1000.0, g=(-0.707, 0.000, 0.707)\n"
                               "   4   b=1000.0, g=(0.000, 0.707, 0.707)\n"
                               "   5   b=1000.0, g=(0.000, 0.707, -0.707)\n"
                               "   6   b=1000.0, g=(0.707, 0.707, 0.000)\n"
                               "   7   b=1000.0, g=(-0.707, 0.707, 0.000)\n" +
                               k_sep;
  EXPECT_EQ(console.text(), expected);
}

TEST(DtiData, CreationWarningsAndRejectedDefaults) {
  struct Case {
    const char* name;
    int32_t channels;
    const char* warning; // expected creation output
    int32_t ready;
  };
  // The default takes one b=0 channel and gives the rest a direction. Six channels leave 5
  // directions, one short of the minimum; 130 leave 129, the longest filled row; 140 would need
  // 139, more than the table offers. Creation itself succeeds in all four cases, and only
  // readiness differs.
  const Case cases[] = {
      {"six channels", 6, "Warning: number of channels is not valid for general DTI\n", 0},
      {"seven channels", 7, "", 1},
      {"130 channels (129 directions)", 130, "", 1},
      {"140 channels", 140, "Warning: channels are too much for default MPG\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vol = make_volume(c.channels);
    ConsoleCapture console;
    KubDtiData* raw = nullptr;
    ASSERT_EQ(create_dti_data(vol.get(), &raw), 1);
    kub::DtiDataPtr d{raw};
    EXPECT_EQ(d->ready, c.ready);
    // rfind with position 0 tests for a prefix. For the ready cases the expected warning is empty,
    // so this check passes on whatever text is printed.
    EXPECT_EQ(console.text().rfind(c.warning, 0), 0u) << console.text();
    // A rejected default prints nothing beyond its warning and the NOT ready block, so the whole
    // output can be compared.
    if (c.ready == 0) {
      EXPECT_EQ(console.text(), std::string(c.warning) + k_not_ready);
    }
  }
  ConsoleCapture console;
  kub::DtiDataPtr none{KUBdti_NewDiffusionTensorImageData(nullptr, 0)};
  ASSERT_TRUE(none);
  EXPECT_EQ(console.text(),
            "Warning: volume is NULL for DTI\nWarning: number of channels is not valid for general DTI\n");
  // Compares the text captured at warning level with the full text, so a message sent at another
  // level would fail here.
  EXPECT_EQ(console.at(kub::Level::warning), console.text()); // reported as warnings, not as words only
  auto small = make_volume(7);
  console.clear();
  // Asks for 8 channels from a volume that has 7.
  kub::DtiDataPtr more{KUBdti_NewDiffusionTensorImageData(small.get(), 8)};
  EXPECT_EQ(console.text(), "Warning: channels are not ready for target DTI\n");
}

TEST(DtiData, SetterAcceptance) {
  // Both arrays hold 256 entries, so the 257-channel case depends on the count being refused
  // before the entries are read.
  std::vector<float> b(256, 500.0f);
  std::vector<KubVector3D> g(256, KubVector3D{0.0f, 0.6f, 0.8f});
  enum Kind { multi, single, explicit_ };
  struct Case {
    const char* name;
    Kind kind;
    int32_t n, s;
    int32_t ready;
  };
  // The default setters need at least one b=0 channel, at least six weighted ones and no more
  // channels than the volume's 20. For example 8 with 2 leaves 6 and passes, while 7 with 2 leaves
  // 5 and fails. The explicit setter keeps the first two rules but replaces the volume limit with
  // a fixed one: 30 passes, 257 does not.
  const Case cases[] = {
      {"multi 2 So + 6", multi, 8, 2, 1},
      {"multi 0 So", multi, 8, 0, 0},
      {"multi 5 DWI", multi, 7, 2, 0},
      {"multi more than the volume", multi, 21, 1, 0},
      {"single 7", single, 7, 1, 1},
      {"single 20", single, 20, 1, 1},
      {"single 6", single, 6, 1, 0},
      {"explicit 7/1", explicit_, 7, 1, 1},
      {"explicit beyond the volume", explicit_, 30, 2, 1}, // the volume is not checked here
      {"explicit 257", explicit_, 257, 1, 0},
      {"explicit 5 DWI", explicit_, 8, 3, 0},
      {"explicit no So channel", explicit_, 8, 0, 0},
      {"explicit negative So", explicit_, 8, -2, 0},
  };
  auto vol = make_volume(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 20)};
    // Starts from an accepted 20-channel setting, so that a rejected call has something to
    // preserve and a ready flag to clear.
    ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 20), 1);
    const KubDtiData before = *d;
    int32_t r = 0;
    if (c.kind == multi)
      r = KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(d.get(), c.n, c.s);
    if (c.kind == single)
      r = KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), c.n);
    if (c.kind == explicit_)
      r = KUBdti_SetPropertiesOfDiffusionTensorImageData(d.get(), c.n, c.s, b.data(), g.data());
    EXPECT_EQ(r, c.ready);
    EXPECT_EQ(d->ready, c.ready);
    if (c.ready == 0) {
      // A rejected setting leaves the last accepted one in place, only disabled.
      KubDtiData expect = before;
      // The flag is the one permitted difference. The byte comparison also covers the volume
      // pointer and the entries past the channels in use.
      expect.ready = 0;
      EXPECT_EQ(std::memcmp(&expect, d.get(), sizeof expect), 0);
      continue;
    }
    EXPECT_EQ(d->num_DTI_channels, c.n);
    EXPECT_EQ(d->num_So_channels, c.s);
    for (int32_t i = 0; i < c.n; ++i) {
      if (c.kind == explicit_) {
        EXPECT_EQ(d->b_values[i], 500.0f);
        EXPECT_EQ(d->MPG_vectors[i].z, 0.8f);
      } else {
        EXPECT_EQ(d->b_values[i], i < c.s ? 0.0f : 1000.0f);
        // The row is chosen by the number of weighted channels: 8 with 2 gives row 0, and 20 with
        // 1 gives row 13. Channel i takes direction i - s of that row, and the condition keeps
        // that index from going negative on the b=0 channels.
        const float want = i < c.s ? 0.0f : gradient_vectors[c.n - c.s - 6][i - c.s][2];
        EXPECT_EQ(d->MPG_vectors[i].z, want);
      }
    }
  }
  EXPECT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(nullptr, 7), 0);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 20)};
  // A missing b array is refused even though the counts 7 and 1 are acceptable.
  EXPECT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageData(d.get(), 7, 1, nullptr, g.data()), 0);
}

TEST(DtiData, CountDtiChannelsStopsAtTheFirstOtherChannel) {
  EXPECT_EQ(count_dti_channels(nullptr), 0);
  EXPECT_EQ(count_dti_channels(make_volume(9).get()), 9);
  // Only the last channel has the other unit, so the first eight still count.
  EXPECT_EQ(count_dti_channels(make_volume(9, KUB_VOXEL_UNIT_UINT32).get()), 8);
  auto v = make_volume(9);
  // Channels 4 to 8 still match, yet the count ends at 3: it measures the leading run, not the
  // total of matching channels.
  v->voxel_type[3] = KUB_VOXEL_TYPE_RGBA;
  EXPECT_EQ(count_dti_channels(v.get()), 3);
}

TEST(DtiData, AdcOfSingleDwi) {
  auto vol = make_volume(8);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 8)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(d.get(), 8, 2), 1);
  // Each channel used gets one value in all eight voxels, so the result does not depend on which
  // voxels the point p selects.
  for (int i = 0; i < 8; ++i) {
    kub_channel<int16_t>(vol.get(), 0)[i] = 900;
    kub_channel<int16_t>(vol.get(), 1)[i] = 1100; // So mean 1000
    kub_channel<int16_t>(vol.get(), 4)[i] = 500;
    kub_channel<int16_t>(vol.get(), 5)[i] = 0;
  }
  const KubVector3D p{0.5f, 0.25f, 1.0f};
  // The ADC is ln(So / S) / b, with So the mean over the b=0 channels: ln(1000 / 500) / 1000,
  // about 0.000693.
  EXPECT_FLOAT_EQ(KUBdti_GetADCofSingleDWI(d.get(), &p, 4), std::log(2.0f) / 1000.0f);
  // No guard: a zero signal gives an infinite ADC.
  EXPECT_TRUE(std::isinf(KUBdti_GetADCofSingleDWI(d.get(), &p, 5)));
}

TEST(DtiData, SerializationRoundTrip) {
  auto vol = make_volume(9);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 9)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(d.get(), 9, 2), 1);
  // These values differ from the defaults, so a field that was skipped or shifted would show. They
  // are exact in binary, which allows plain equality, and the vector is not of unit length, so the
  // reader must keep it unnormalised.
  d->b_values[4] = 812.5f;
  d->MPG_vectors[8] = KubVector3D{0.25f, -0.5f, 2.0f};
  d->voxel_size = 1.75f;

  const uint32_t size = KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d.get());
  const size_t v = KUB_GetSerializedSizeOfRawVolumeData(vol.get());
  // Per channel there are 4 bytes of b and 12 of vector, hence 16 · 9. The fixed 16 bytes are the
  // two counts, the voxel size and the ready flag.
  EXPECT_EQ(size, v + 16 + 16 * 9);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(KUBdti_SerializeDiffusionTensorImageData(d.get(), bytes.data()), 1);
  // The fields after the volume, little-endian at the documented offsets.
  EXPECT_EQ(bytes[v], 9);
  EXPECT_EQ(bytes[v + 4], 2);
  float f;
  // The b values start after the two counts at v + 8, so channel 4 lies 16 bytes further on.
  std::memcpy(&f, &bytes[v + 8 + 4 * 4], 4);
  EXPECT_EQ(f, 812.5f);
  // The vectors follow the nine b values, which take 36 bytes. Vector 8 starts 96 bytes into them,
  // and its z lies another 8 bytes on.
  std::memcpy(&f, &bytes[v + 8 + 36 + 12 * 8 + 8], 4);
  EXPECT_EQ(f, 2.0f);
  std::memcpy(&f, &bytes[v + 8 + 16 * 9], 4);
  EXPECT_EQ(f, 1.75f);
  EXPECT_EQ(bytes[v + 12 + 16 * 9], 1);

  ConsoleCapture console;
  kub::DtiDataPtr back{KUBdti_NewDiffusionTensorImageData(nullptr, 0)};
  // Creating data without a volume prints warnings; they are dropped so that the next check sees
  // the reader's output only.
  console.clear();
  ASSERT_EQ(KUBdti_GetDiffusionTensorImageDataFromSerializedData(back.get(), bytes.data(), bytes.size()), 1);
  EXPECT_EQ(console.text(), "volume: 2x2x2x9\n");
  // The reader creates a new volume that the data does not free, so the caller has to take it
  // over.
  kub::RawVolumePtr restored{back->volume};
  ASSERT_TRUE(restored);
  // 16 bytes are the eight int16_t voxels of the last channel.
  EXPECT_EQ(std::memcmp(kub_channel<int16_t>(restored.get(), 8), kub_channel<int16_t>(vol.get(), 8), 16), 0);
  EXPECT_EQ(back->num_DTI_channels, 9);
  EXPECT_EQ(back->num_So_channels, 2);
  // Only the nine channels in use are written to the byte form, so the comparison stops there.
  EXPECT_EQ(std::memcmp(back->b_values, d->b_values, 9 * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(back->MPG_vectors, d->MPG_vectors, 9 * sizeof(KubVector3D)), 0);
  EXPECT_EQ(back->voxel_size, 1.75f);
  EXPECT_EQ(back->ready, 1);
}

TEST(DtiData, MalformedSerializedDataIsRefusedAndChangesNothing) {
  auto vol = make_volume(8);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 8)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 8), 1);
  std::vector<uint8_t> good(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d.get()));
  ASSERT_EQ(KUBdti_SerializeDiffusionTensorImageData(d.get(), good.data()), 1);
  const size_t v = KUB_GetSerializedSizeOfRawVolumeData(vol.get());

  // The target has 7 channels and its own volume while the bytes describe 8, so even a partly
  // applied read would alter it.
  auto target_volume = make_volume(7);
  kub::DtiDataPtr target{KUBdti_NewDiffusionTensorImageData(target_volume.get(), 7)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(target.get(), 7), 1);
  const KubDtiData before = *target;
  ConsoleCapture console;
  // Expects a zero result, some message and a target unchanged byte for byte, including its volume
  // pointer and ready flag. The length is separate from the vector so that truncation can be
  // tested without making shorter copies.
  auto refused = [&](const std::vector<uint8_t>& bytes, size_t length) {
    console.clear();
    const int32_t r = KUBdti_GetDiffusionTensorImageDataFromSerializedData(target.get(), bytes.data(), length);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(console.text().empty());
    EXPECT_EQ(std::memcmp(&before, target.get(), sizeof before), 0);
  };
  // Tries all the lengths from 0 to one byte short, so a cut inside the volume, between fields or
  // within the last field must be refused.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    refused(good, len);
  }
  struct Patch {
    const char* name;
    size_t offset;
    int32_t value;
  };
  // The channel count lies at v and the b=0 count at v + 4. The bytes hold an 8-channel volume, so
  // 9 is just over the limit for either field.
  const Patch patches[] = {
      {"257 channels", v, 257},
      {"negative channel count", v, -1},
      {"more channels than the volume", v, 9},
      {"more So than DTI channels", v + 4, 9},
      {"negative So count", v + 4, -1},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> bad = good;
    // Copied bytewise because the offset need not be aligned for an int32_t.
    std::memcpy(&bad[p.offset], &p.value, 4);
    refused(bad, bad.size());
  }
  // Numbers every tensor would inherit: NaN or inf b values, MPG vectors or voxel size.
  const size_t b0 = v + 8, g0 = b0 + 4 * 8, vs = g0 + 12 * 8;
  struct FloatPatch {
    const char* name;
    size_t offset;
    float value;
    const char* reason;
  };
  const float nan = std::nanf(""), inf = INFINITY;
  const FloatPatch floats[] = {
      {"NaN b value", b0 + 4 * 2, nan, "b value of channel 3 is nan"},
      {"inf b value", b0 + 4 * 7, inf, "b value of channel 8 is inf"},
      {"NaN MPG vector", g0 + 12 * 3 + 4, nan, "MPG vector of channel 4 is"},
      {"-inf MPG vector", g0 + 12 * 5, -inf, "MPG vector of channel 6 is (-inf"},
      {"NaN voxel size", vs, nan, "voxel size is nan"},
      {"inf voxel size", vs, inf, "voxel size is inf"},
  };
  for (const FloatPatch& p : floats) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> bad = good;
    std::memcpy(&bad[p.offset], &p.value, 4);
    refused(bad, bad.size());
    EXPECT_NE(console.text().find(p.reason), std::string::npos) << console.text();
  }
}

// Directions a tensor fit cannot tell apart are taken, with one warning line naming them, when they
// leave fewer than six axes or a weighted channel has no direction; repeats beyond six axes are sound.
TEST(DtiData, DegenerateDirectionsAreAcceptedWithAWarning) {
  auto vol = make_volume(8);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 8)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 8), 1);
  // Seven distinct axes for the seven weighted channels.
  const KubVector3D axes[7] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.7071f, 0.7071f, 0}, {0.7071f, 0, 0.7071f},
                               {0, 0.7071f, 0.7071f}, {0.5774f, -0.5774f, 0.5774f}};
  for (int i = 0; i < 7; ++i)
    d->MPG_vectors[i + 1] = axes[i];
  struct Case {
    const char* name;
    // Applied to a copy of the base setting, so that one case does not carry over into the next.
    std::vector<std::pair<int32_t, KubVector3D>> changes; // 0-based channel, new direction
    const char* warning;
  };
  // Opposite vectors count as one axis: (0, -1, 0) repeats (0, 1, 0). One repeat leaves 6 of 7
  // axes and is silent, two leave 5 and warn. The zero vector warns although the other six
  // channels still span six axes.
  const Case cases[] = {
      {"distinct directions", {}, nullptr},
      {"one repeat, six axes left", {{7, axes[1]}}, nullptr},
      {"two repeats, five axes left", {{6, axes[0]}, {7, KubVector3D{0, -1, 0}}},
       "(5 distinct axes among 7 diffusion-weighted channels; a tensor needs 6): channel 7 repeats the axis of "
       "channel 2; channel 8 repeats the axis of channel 3"},
      {"no direction", {{5, KubVector3D{0, 0, 0}}}, "channel 6 has no direction"},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The struct copy shares the volume pointer with d and is not given to an owning pointer, so
    // nothing is freed twice.
    KubDtiData changed = *d;
    for (const auto& [ch, g] : c.changes)
      changed.MPG_vectors[ch] = g;
    std::vector<uint8_t> bytes(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(&changed));
    ASSERT_EQ(KUBdti_SerializeDiffusionTensorImageData(&changed, bytes.data()), 1);
    kub::DtiDataPtr back{KUBdti_NewDiffusionTensorImageData(nullptr, 0)};
    console.clear();
    ASSERT_EQ(KUBdti_GetDiffusionTensorImageDataFromSerializedData(back.get(), bytes.data(), bytes.size()), 1);
    // Each accepted read brings a new volume, which has to be released before the next case.
    kub::RawVolumePtr owned{back->volume};
    if (c.warning) {
      EXPECT_NE(console.text().find("Warning: MPG directions that cannot be told apart "), std::string::npos);
      EXPECT_NE(console.text().find(c.warning), std::string::npos) << console.text();
    } else {
      EXPECT_EQ(console.text().find("Warning"), std::string::npos) << console.text();
    }
  }
}

TEST(DtiData, NoticesGoThroughTheDialogs) {
  ScriptedUi ui;
  auto vol = make_volume(14);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 14)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(d.get(), 14, 2), 1);
  notify_recognized_dti_data(d.get());
  notify_mpg_not_ready();
  ASSERT_EQ(ui.boxes.size(), 2u);
  // One beep for each of the two notices.
  EXPECT_EQ(ui.beeps, 2);
  const std::string& first = ui.boxes[0];
  EXPECT_EQ(first.rfind("Important Notice|Ryx.II recognized DTI data as bellow.", 0), 0u);
  // The channel ranges in the notice are counted from 1: two b=0 channels give 1 - 2, and the 12
  // weighted ones give 3 - 14.
  EXPECT_NE(first.find("\n   matrix size:    2 x 2 x 2 (14 channels)            \n"), std::string::npos);
  EXPECT_NE(first.find("\n   b=0 data:\t      ch.  1 - 2                              \n"), std::string::npos);
  EXPECT_NE(first.find("\n   DWI data:\t      ch. 3 - 14 (12 directions of MPG)   \n"), std::string::npos);
  EXPECT_NE(first.find("\n The default b value is 1000.0."), std::string::npos);
  EXPECT_NE(first.find("window, too.          |400|320"), std::string::npos);
  EXPECT_EQ(ui.boxes[1],
            "Important Notice|MPG setting is NOT ready or loaded volume \ndata set is NOT relevant for MR-DTI "
            "analysis.|320|120");
}

TEST(DtiData, MpgMenuActions) {
  ScriptedUi ui;
  ConsoleCapture console;
  auto vol = make_volume(14);
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(vol.get(), 14)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 14), 1);

  // So channels 2 on the 14-channel single-So setting: b=0 on 0-1, the 12-direction row on 2-13.
  ui.answers = {"2"};
  mpg_set_so_channels(d.get());
  // The dialog opens with the current setting, here the one b=0 channel of the single-So default.
  EXPECT_EQ(ui.prompts.back(), "So (b=0) Ch.|1");
  EXPECT_EQ(d->ready, 1);
  EXPECT_EQ(d->num_So_channels, 2);
  EXPECT_EQ(d->b_values[1], 0.0f);
  // 14 channels less 2 leave 12 directions, hence row 6. Channel 2 gets its first direction and
  // channel 13 its last.
  EXPECT_EQ(d->MPG_vectors[2].x, gradient_vectors[12 - 6][0][0]);
  EXPECT_EQ(d->MPG_vectors[13].y, gradient_vectors[12 - 6][11][1]);

  // Back to 1: the single-So default for 14 channels (13 directions).
  ui.answers = {"1"};
  mpg_set_so_channels(d.get());
  EXPECT_EQ(d->num_So_channels, 1);
  EXPECT_EQ(d->MPG_vectors[1].x, gradient_vectors[13 - 6][0][0]);
  EXPECT_EQ(d->MPG_vectors[1].x, -0.754267f);

  // Uniform b: every DWI channel, directions and readiness unchanged.
  ui.answers = {"800"};
  mpg_set_uniform_b_value(d.get());
  EXPECT_EQ(ui.prompts.back(), "uniform b|1000.00");
  EXPECT_EQ(KUBdti_GetUniformBvalueOfDTI(d.get()), 800.0f);
  // The b=0 channel must keep 0; the uniform value goes to the weighted channels only.
  EXPECT_EQ(d->b_values[0], 0.0f);
  EXPECT_EQ(d->b_values[13], 800.0f);
  EXPECT_EQ(d->ready, 1);

  // Cancel changes nothing and prints no dump.
  console.clear();
  ui.answers = {""};
  mpg_set_total_dti_channels(d.get());
  EXPECT_EQ(ui.prompts.back(), "Total DTI Ch.|14");
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(d->b_values[13], 800.0f);

  // More channels than the volume has: rejected, NOT ready.
  ui.answers = {"20"};
  mpg_set_total_dti_channels(d.get());
  EXPECT_EQ(d->ready, 0);
  // The Cancel step left the captured text empty, so no clearing is needed before this comparison.
  EXPECT_EQ(console.text(), k_not_ready);

  // A valid total re-applies the default, b back to 1000.
  ui.answers = {"10"};
  mpg_set_total_dti_channels(d.get());
  // The data was not ready after the rejected total, so an accepted setting must also bring
  // readiness back.
  EXPECT_EQ(d->ready, 1);
  EXPECT_EQ(d->num_DTI_channels, 10);
  EXPECT_EQ(d->b_values[9], 1000.0f);

  // Goes from 10 channels back to 14, that is 13 directions plus one b=0 channel, so the last
  // vector is the thirteenth direction of row 7.
  mpg_preset_single_so_ge13(d.get());
  EXPECT_EQ(d->num_DTI_channels, 14);
  EXPECT_EQ(d->MPG_vectors[13].z, -0.531419f);
  mpg_preset_single_so_ge6(d.get());
  EXPECT_EQ(d->num_DTI_channels, 7);
  // Channel 6 holds the sixth direction of row 0, after the one b=0 channel.
  EXPECT_EQ(d->MPG_vectors[6].x, -0.707f);

  console.clear();
  ui.boxes.clear();
  mpg_preset_jones30(d.get());
  EXPECT_EQ(console.text(), "");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], "Important Notice|Not implemented yet.|200|100");
  // The preset shows its notice only; the 7-channel setting from the step before remains.
  EXPECT_EQ(d->num_DTI_channels, 7);
}

// The table rows are Thomson arrangements: unit vectors whose Coulomb energy matches the reference
// energies to the digits they are given. Tolerance: one unit of the last given digit, since the stored
// six-decimal components move the energy by up to ~1e-4 and the n = 60 reference (1543.8305) lies one
// unit above the published minimum 1543.830401.
TEST(GradientVectors, RowsAreMinimumEnergySets) {
  struct Case {
    int n;
    double energy, tolerance;
  };
  const Case cases[] = {{7, 14.4530, 1e-4},
                        {8, 19.6753, 1e-4},
                        {13, 58.8532, 1e-4},
                        {20, 150.8816, 1e-4},
                        {30, 359.6039, 1e-4},
                        {60, 1543.8305, 1e-4},
                        {129, 7512.107, 1e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_NEAR(row_energy(c.n), c.energy, c.tolerance);
  }
  // Starts at 7 because row 0 is stored with three decimals: (0.707, 0, 0.707) has length 0.99985,
  // outside the tolerance used here.
  for (int n = 7; n <= 129; ++n) {
    SCOPED_TRACE(n);
    const float(*row)[3] = gradient_vectors[n - 6];
    for (int k = 0; k < 129; ++k) {
      const double len =
          std::sqrt(double{row[k][0]} * row[k][0] + double{row[k][1]} * row[k][1] + double{row[k][2]} * row[k][2]);
      if (k < n) {
        // Six-decimal rounding moves a component by at most 5e-7 and so the length by less than
        // 1e-6, which the tolerance covers.
        ASSERT_NEAR(len, 1.0, 2e-6) << k;
      } else {
        // Slots past the n directions must be exactly zero, as shorter rows are padded to 129
        // entries.
        ASSERT_EQ(len, 0.0) << k;
      }
    }
  }
  // The row for n = 129 is 123, so these rows lie past the last one that belongs to a direction
  // count.
  for (int r = 124; r < 129; ++r)
    for (int k = 0; k < 129; ++k)
      ASSERT_EQ(gradient_vectors[r][k][0] + gradient_vectors[r][k][1], 0.0f);
  // The n = 7 minimum is the pentagonal bipyramid: one antipodal pair.
  int antipodal = 0;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < i; ++j) {
      const float* a = gradient_vectors[1][i];
      const float* b = gradient_vectors[1][j];
      // Two vectors are opposite when their components cancel. The limit of 1e-5 leaves room for
      // the rounding of the six-decimal values.
      if (std::fabs(a[0] + b[0]) + std::fabs(a[1] + b[1]) + std::fabs(a[2] + b[2]) < 1e-5f)
        ++antipodal;
    }
  EXPECT_EQ(antipodal, 1);
}

// Spot checks on rows 0, 7 and 24, the sets of 6, 13 and 30 directions. Equality is exact because
// the same decimal literal converts to the same float.
TEST(GradientVectors, FixedRowsAreAsGiven) {
  EXPECT_EQ(gradient_vectors[0][3][2], -0.707f);
  EXPECT_EQ(gradient_vectors[0][5][0], -0.707f);
  EXPECT_EQ(gradient_vectors[7][0][0], -0.754267f);
  EXPECT_EQ(gradient_vectors[7][12][2], -0.531419f);
  EXPECT_EQ(gradient_vectors[24][0][0], -0.006654f);
  EXPECT_EQ(gradient_vectors[24][22][2], -0.004339f);
  EXPECT_EQ(gradient_vectors[24][29][1], -0.716929f);
  // Entry 6 is the first one after the six directions of row 0 and belongs to the padding.
  EXPECT_EQ(gradient_vectors[0][6][0], 0.0f);
}
