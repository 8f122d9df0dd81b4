// KubDtiData: the acquisition scheme of the volume, its default settings from the built-in direction
// table, its dump and byte form, and the Setting/MPG menu actions of the application.

#include "dti/dti_data.h"

#include "dti/mpg_check.h"

#include "dti/gradient_vectors.h"
#include "base/byte_order.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keeps the record that tells every analysis which channels are b=0, which are diffusion-weighted,
// and with what b value and direction. A scheme gets in through a default built from the direction
// table, through explicit arrays, or through the serialized form; each path checks its input
// before it writes, and ready tells the readers whether the result can be used. So channels come
// first throughout, so num_So_channels is also the index of the first DWI channel. The menu
// actions edit one count or the b value, go through the same setters and end with the console
// dump.
constexpr const char* k_separator = "---------------------------------------------------\n";
constexpr float k_default_b = 1000.0f;

// A missing volume or size counts as 0 channels, so default_acceptable turns down every scheme for
// it.
int32_t channel_count(const KubDtiData* d) {
  return d->volume && d->volume->matrix_size ? d->volume->matrix_size->c : 0;
}

// Writes the default scheme: So channels b 0 and (0,0,0), DWI channels b 1000 and the table row.
void apply_default(KubDtiData* d, int32_t num_DTI, int32_t num_So) {
  // No checks here: default_acceptable must have passed first, since both the table row and the
  // array writes depend on these counts.
  const int32_t n_dwi = num_DTI - num_So;
  d->num_DTI_channels = num_DTI;
  d->num_So_channels = num_So;
  for (int32_t i = 0; i < num_So; ++i) {
    d->b_values[i] = 0.0f;
    d->MPG_vectors[i] = KubVector3D{0.0f, 0.0f, 0.0f};
  }
  // Rows are ordered by number of directions, starting at 6. With 7 channels and 1 So channel
  // n_dwi is 6, which selects row 0; 14 channels with 1 So channel select row 7.
  const float(*row)[3] = gradient_vectors[n_dwi - KUB_DTI_MIN_DWI];
  for (int32_t k = 0; k < n_dwi; ++k) {
    d->b_values[num_So + k] = k_default_b;
    d->MPG_vectors[num_So + k] = KubVector3D{row[k][0], row[k][1], row[k][2]};
  }
  d->ready = 1;
}

// With one So channel the accepted totals run from 7 (1 + 6) to 130 (1 + 129). More So channels
// allow larger totals, up to the 256 entries of the arrays and the channels the volume has.
bool default_acceptable(const KubDtiData* d, int32_t num_DTI, int32_t num_So) {
  const int32_t n_dwi = num_DTI - num_So;
  return num_So >= 1 && n_dwi >= KUB_DTI_MIN_DWI && n_dwi <= KUB_DTI_MAX_DEFAULT_DWI &&
         num_DTI <= KUB_DTI_MAX_CHANNELS && num_DTI <= channel_count(d);
}

// Reads an integer or a float typed into a value dialog; false when the dialog was cancelled.
bool ask_value(const char* label, char* buffer, size_t capacity) {
  // The buffer works both ways: callers fill it with the current value beforehand and parse the
  // text left in it afterwards.
  return enter_value(label, buffer, capacity) == KUB_VALUE_OK;
}

} // namespace

KubDtiData* KUBdti_NewDiffusionTensorImageData(KubRawVolumeData* volume, int32_t num_DTI_channels) {
  // The three checks only warn. A record is still made, and it stays unusable until a setter
  // accepts a scheme.
  if (!volume)
    kub::report(kub::Level::warning, "Warning: volume is NULL for DTI\n");
  else if (!volume->matrix_size || volume->matrix_size->c < num_DTI_channels)
    kub::report(kub::Level::warning, "Warning: channels are not ready for target DTI\n");
  // 7 is the smallest tensor acquisition: one So channel plus six directions for the six unknowns.
  if (num_DTI_channels < 7)
    kub::report(kub::Level::warning, "Warning: number of channels is not valid for general DTI\n");
  // 130 is one So channel plus the 129 directions of the largest table row.
  if (num_DTI_channels > 130)
    kub::report(kub::Level::warning, "Warning: channels are too much for default MPG\n");

  // One zero-filled block, so that the ordinary heap release works as well as the delete function.
  auto* d = static_cast<KubDtiData*>(std::calloc(1, sizeof(KubDtiData)));
  if (!d)
    return nullptr;
  d->volume = volume;
  d->num_DTI_channels = num_DTI_channels;
  d->voxel_size = 0.0f;
  d->ready = 0;
  return d;
}

void KUBdti_DeleteDiffusionTensorImageData(KubDtiData* dti_data) { std::free(dti_data); }

int32_t KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(KubDtiData* dti_data,
                                                                       int32_t num_DTI_channels,
                                                                       int32_t num_So_channels) {
  if (!dti_data)
    return 0;
  // Tested before the first write, so a refused request cannot leave new counts beside old b
  // values and directions.
  if (!default_acceptable(dti_data, num_DTI_channels, num_So_channels)) {
    dti_data->ready = 0;
    return 0;
  }
  apply_default(dti_data, num_DTI_channels, num_So_channels);
  return 1;
}

int32_t KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(KubDtiData* dti_data,
                                                                        int32_t num_DTI_channels) {
  return KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(dti_data, num_DTI_channels, 1);
}

// Does not look at the volume, unlike the default setters, so it also works on a record whose
// volume is null. Code that reads the channels has to compare the counts with the volume itself,
// as the modeling does.
int32_t KUBdti_SetPropertiesOfDiffusionTensorImageData(KubDtiData* dti_data,
                                                       int32_t num_DTI_channels,
                                                       int32_t num_So_channels,
                                                       const float* b_values,
                                                       const KubVector3D* MPG_vectors) {
  if (!dti_data)
    return 0;
  // The number of DWI channels follows from the two totals. The test below holds it to 6..129, the
  // range of the default schemes, although no table row is read here.
  const int32_t n_dwi = num_DTI_channels - num_So_channels;
  // At least one So channel: the fit divides by the So mean, and a negative count would index
  // channels before channel 0.
  if (!b_values || !MPG_vectors || num_So_channels < 1 || n_dwi < KUB_DTI_MIN_DWI || n_dwi > KUB_DTI_MAX_DEFAULT_DWI ||
      num_DTI_channels > KUB_DTI_MAX_CHANNELS) {
    dti_data->ready = 0;
    return 0;
  }
  dti_data->num_DTI_channels = num_DTI_channels;
  dti_data->num_So_channels = num_So_channels;
  for (int32_t i = 0; i < num_DTI_channels; ++i) {
    dti_data->b_values[i] = b_values[i];
    dti_data->MPG_vectors[i] = MPG_vectors[i];
  }
  dti_data->ready = 1;
  return 1;
}

void KUBdti_DumpMPGvectorSetting(const KubDtiData* dti_data) {
  if (!dti_data)
    return;
  // Only the value 1 counts as ready. The scheme is not printed otherwise, because its entries may
  // be unset or belong to an earlier setting.
  if (dti_data->ready != 1) {
    kub_console("%s  MPG setting NOT ready. Analysis NOT executable.\n%s", k_separator, k_separator);
    return;
  }
  kub_console("%s  MPG setting seems to be ready for analysis\n%s", k_separator, k_separator);
  kub_console(" Total channels: %d\n", channel_count(dti_data));
  kub_console(" DTI channels: %d\n", dti_data->num_DTI_channels);
  kub_console(" b=0 channels: %d\n", dti_data->num_So_channels);
  kub_console(" b>0 channels: %d\n", dti_data->num_DTI_channels - dti_data->num_So_channels);
  kub_console("%s", k_separator);
  // Bounded by the array capacity too, since a new record takes its channel count unchecked.
  // Channels are printed from 1, the numbering the notice box uses.
  for (int32_t i = 0; i < dti_data->num_DTI_channels && i < KUB_DTI_MAX_CHANNELS; ++i) {
    const KubVector3D& g = dti_data->MPG_vectors[i];
    kub_console(" %3d   b=%3.1f, g=(%3.3f, %3.3f, %3.3f)\n",
                i + 1,
                static_cast<double>(dti_data->b_values[i]),
                static_cast<double>(g.x),
                static_cast<double>(g.y),
                static_cast<double>(g.z));
  }
  kub_console("%s", k_separator);
}

float KUBdti_GetADCofSingleDWI(const KubDtiData* dti_data, const KubVector3D* position, int32_t ch_id) {
  const KubRawVolumeData* v = dti_data->volume;
  const int32_t nx = v->matrix_size->x, ny = v->matrix_size->y, nz = v->matrix_size->z;
  // The reference signal is the mean of all So channels, each sampled at the same position as the
  // DWI channel. Needs a bound volume and at least one So channel.
  double sum = 0.0;
  for (int32_t c = 0; c < dti_data->num_So_channels; ++c)
    sum += KUB_GetValueOf3DArraySINT16i(kub_array3d<int16_t>(v, c), nx, ny, nz, position->x, position->y, position->z);
  const double s0 = sum / dti_data->num_So_channels;
  const double s =
      KUB_GetValueOf3DArraySINT16i(kub_array3d<int16_t>(v, ch_id), nx, ny, nz, position->x, position->y, position->z);
  const float ln = static_cast<float>(std::log(s / s0));
  // ch_id must be a channel with a nonzero b. Example: S0 = 1000, S = 368 and b = 1000 give
  // ln(0.368) ≈ -1, so the ADC is about 0.001 mm²/s.
  return ln * (-1.0f / dti_data->b_values[ch_id]);
}

float KUBdti_GetUniformBvalueOfDTI(const KubDtiData* dti_data) {
  // So channels come first, so index s is the first DWI channel: with one So channel this reads
  // b_values[1]. A count outside the array gives 0 instead of a read past its end.
  const int32_t s = dti_data->num_So_channels;
  return s >= 0 && s < KUB_DTI_MAX_CHANNELS ? dti_data->b_values[s] : 0.0f;
}

uint32_t KUBdti_GetSerializedSizeOfDiffusionTensorImageData(const KubDtiData* dti_data) {
  if (!dti_data)
    return 0;
  const size_t v = KUB_GetSerializedSizeOfRawVolumeData(dti_data->volume);
  // The fixed 16 bytes are the two counts, the voxel size and ready; each channel adds 4 bytes of
  // b value and 12 of direction. Seven channels give V + 128.
  return static_cast<uint32_t>(v + 16 + 16 * static_cast<size_t>(dti_data->num_DTI_channels));
}

int32_t KUBdti_SerializeDiffusionTensorImageData(const KubDtiData* dti_data, void* data) {
  if (!dti_data || !data || !dti_data->volume)
    return 0;
  const int32_t n = dti_data->num_DTI_channels;
  if (n < 0 || n > KUB_DTI_MAX_CHANNELS)
    return 0;
  auto* p = static_cast<uint8_t*>(data);
  // This call reports success as 0, the reverse of the 1 returned here.
  if (KUB_SerializeRawVolumeData(dti_data->volume, p) != 0)
    return 0;
  p += KUB_GetSerializedSizeOfRawVolumeData(dti_data->volume);
  kub::put_le_i32(p, n);
  kub::put_le_i32(p + 4, dti_data->num_So_channels);
  p += 8;
  // All b values come first and then all directions, not pairs per channel; the reader below
  // relies on the same order.
  for (int32_t i = 0; i < n; ++i, p += 4)
    kub::put_le_f32(p, dti_data->b_values[i]);
  for (int32_t i = 0; i < n; ++i, p += 12) {
    kub::put_le_f32(p, dti_data->MPG_vectors[i].x);
    kub::put_le_f32(p + 4, dti_data->MPG_vectors[i].y);
    kub::put_le_f32(p + 8, dti_data->MPG_vectors[i].z);
  }
  kub::put_le_f32(p, dti_data->voxel_size);
  kub::put_le_i32(p + 4, dti_data->ready);
  return 1;
}

int32_t KUBdti_GetDiffusionTensorImageDataFromSerializedData(KubDtiData* dti_data, const void* data, size_t length) {
  if (!dti_data || !data)
    return 0;
  // The owner frees the new volume on each early return. Everything is decoded into locals and
  // dti_data is written only after the last check, which is what keeps it unchanged on failure.
  kub::RawVolumePtr volume{KUB_GetRawVolumeDataFromSerializedData(data, length)};
  if (!volume) {
    kub::report(kub::Level::warning, "Warning: volume=NULL? (KUBdti_GetDiffusionTensorImageDataFromSerializedData)\n");
    return 0;
  }
  const KubIntSize4D* m = volume->matrix_size;
  kub_console("volume: %dx%dx%dx%d\n", m->x, m->y, m->z, m->c);

  // The rebuilt volume tells where the scheme starts. The comparison must come before length - v
  // below, which is unsigned and would wrap to a huge remaining size.
  const size_t v = KUB_GetSerializedSizeOfRawVolumeData(volume.get());
  if (v > length) {
    kub::report(kub::Level::error, "Err: DTI data truncated after the volume (%zu of %zu bytes)\n", length, v);
    return 0;
  }
  kub::ByteReader in(static_cast<const uint8_t*>(data) + v, length - v);
  // Both counts are read before one check, since the reader remembers a failure.
  const int32_t n = in.i32();
  const int32_t s = in.i32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: DTI data truncated: no channel counts after the volume\n");
    return 0;
  }
  // The record holds 256 channels; the counts must also fit the volume they describe.
  if (n < 0 || n > KUB_DTI_MAX_CHANNELS || n > m->c || s < 0 || s > n) {
    kub::report(kub::Level::error, "Err: DTI data with invalid channel counts (DTI %d, b=0 %d, volume %d)\n", n, s, m->c);
    return 0;
  }
  // Checked before the vectors are sized and filled, so the reads below need no checks of their
  // own. Seven channels need 16·7 + 8 = 120 bytes; extra bytes at the end are accepted.
  if (in.remaining() < 16 * static_cast<size_t>(n) + 8) {
    kub::report(kub::Level::error, "Err: DTI data truncated: %zu bytes for %d channels\n", in.remaining(), n);
    return 0;
  }
  std::vector<float> b(static_cast<size_t>(n));
  std::vector<KubVector3D> g(static_cast<size_t>(n));
  for (auto& x : b)
    x = in.f32();
  for (auto& x : g) {
    x.x = in.f32();
    x.y = in.f32();
    x.z = in.f32();
  }
  const float voxel_size = in.f32();
  const int32_t ready = in.i32();
  // An empty text means all values are finite. One NaN or infinity refuses the data, because it
  // would spread through the tensor fit.
  const std::string not_finite = kub::mpg_not_finite(b.data(), g.data(), n);
  if (!not_finite.empty()) {
    kub::report(kub::Level::error, "Err: DTI data refused: %s\n", not_finite.c_str());
    return 0;
  }
  if (!std::isfinite(voxel_size)) {
    kub::report(kub::Level::error, "Err: DTI data refused: voxel size is %g\n", static_cast<double>(voxel_size));
    return 0;
  }
  // Poorly spread directions bring only a warning; the data is still loaded.
  const std::string degenerate = kub::mpg_degenerate_directions(b.data(), g.data(), n, s);
  if (!degenerate.empty())
    kub::report(kub::Level::warning, "%s", degenerate.c_str());

  // Ownership passes out of the smart pointer here. The volume pointer held before is overwritten,
  // not released, as the record does not own it.
  dti_data->volume = volume.release();
  dti_data->num_DTI_channels = n;
  dti_data->num_So_channels = s;
  for (int32_t i = 0; i < n; ++i) {
    dti_data->b_values[i] = b[static_cast<size_t>(i)];
    dti_data->MPG_vectors[i] = g[static_cast<size_t>(i)];
  }
  dti_data->voxel_size = voxel_size;
  dti_data->ready = ready;
  return 1;
}

int count_dti_channels(const KubRawVolumeData* volume) {
  if (!volume || !volume->matrix_size)
    return 0;
  int n = 0;
  // The channel limit is tested first, so the unit and type arrays are read only for existing
  // channels. Counting ends at the first other kind: seven acquired channels followed by the
  // appended colour map still give 7.
  while (n < volume->matrix_size->c && volume->voxel_unit[n] == KUB_VOXEL_UNIT_SINT16 &&
         volume->voxel_type[n] == KUB_VOXEL_TYPE_GREY)
    ++n;
  return n;
}

int32_t create_dti_data(KubRawVolumeData* volume, KubDtiData** dti_data) {
  if (!dti_data)
    return 0;
  // Frees only the old record; the volume it pointed to stays with its owner.
  KUBdti_DeleteDiffusionTensorImageData(*dti_data);
  const int n = count_dti_channels(volume);
  *dti_data = KUBdti_NewDiffusionTensorImageData(volume, n);
  if (!*dti_data) {
    kub::report(kub::Level::error, "Err: failed to create DTI data\n");
    return 0;
  }
  // A refusal is not an error here: a volume with three grey channels still gets a record and
  // returns 1, but ready is 0 and the dump says so.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(*dti_data, n);
  KUBdti_DumpMPGvectorSetting(*dti_data);
  return 1;
}

void notify_recognized_dti_data(const KubDtiData* dti_data) {
  if (!dti_data)
    return;
  // Stands in when there is no volume, so the text shows zeros instead of reading through a null
  // pointer.
  const KubIntSize4D zero{0, 0, 0, 0};
  const KubIntSize4D* m = dti_data->volume && dti_data->volume->matrix_size ? dti_data->volume->matrix_size : &zero;
  // Channels appear from 1: seven channels with one So channel read as b=0 ch. 1 - 1 and DWI ch. 2
  // - 7 with 6 directions.
  char text[2048];
  std::snprintf(text,
                sizeof text,
                "Ryx.II recognized DTI data as bellow.                                     \n"
                " \n"
                "   matrix size:    %d x %d x %d (%d channels)            \n"
                "   b=0 data:\t      ch.  1 - %d                              \n"
                "   DWI data:\t      ch. %d - %d (%d directions of MPG)   \n"
                " \n"
                " The default b value is %3.1f.                                                   \n"
                " \n"
                " If these settings are wrong, analysis can never be performed      \n"
                " correctly.  To correct the values, use commands in the menu:    \n"
                " Setting -> MPG -> Manual set.\t\t\t                                         \n"
                " \n"
                " Check MPG directions shown in the console window, too.          ",
                m->x,
                m->y,
                m->z,
                m->c,
                dti_data->num_So_channels,
                dti_data->num_So_channels + 1,
                dti_data->num_DTI_channels,
                dti_data->num_DTI_channels - dti_data->num_So_channels,
                1000.0);
  kub_beep();
  show_message_box("Important Notice", text, 400, 320);
}

void notify_mpg_not_ready() {
  kub_beep();
  show_message_box("Important Notice",
                   "MPG setting is NOT ready or loaded volume \ndata set is NOT relevant for MR-DTI analysis.",
                   320,
                   120);
}

void mpg_preset_single_so_ge6(KubDtiData* dti_data) {
  if (!dti_data)
    return;
  // One So channel plus six directions. A volume with fewer than 7 channels is refused, and the
  // dump then reports the setting as not ready.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti_data, 7);
  for (int i = 1; i <= 6; ++i)
    dti_data->b_values[i] = k_default_b;
  KUBdti_DumpMPGvectorSetting(dti_data);
}

void mpg_preset_single_so_ge13(KubDtiData* dti_data) {
  if (!dti_data)
    return;
  // One So channel plus 13 directions, which is table row 13 - 6 = 7.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti_data, 14);
  for (int i = 1; i <= 13; ++i)
    dti_data->b_values[i] = k_default_b;
  KUBdti_DumpMPGvectorSetting(dti_data);
}

void mpg_preset_jones30(KubDtiData* /*dti_data*/) {
  kub_beep();
  show_message_box("Important Notice", "Not implemented yet.", 200, 100);
}

void mpg_set_total_dti_channels(KubDtiData* dti_data) {
  if (!dti_data)
    return;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%d", dti_data->num_DTI_channels);
  if (!ask_value("Total DTI Ch.", buffer, sizeof buffer))
    return;
  // Text without a number parses as 0, which the setter refuses. An accepted count rewrites the
  // whole scheme with table directions and b 1000, so a b value entered by hand has to be set
  // again afterwards.
  const auto n = static_cast<int32_t>(std::strtol(buffer, nullptr, 10));
  if (dti_data->num_So_channels == 1)
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti_data, n);
  else
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(dti_data, n, dti_data->num_So_channels);
  KUBdti_DumpMPGvectorSetting(dti_data);
}

void mpg_set_so_channels(KubDtiData* dti_data) {
  if (!dti_data)
    return;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%d", dti_data->num_So_channels);
  if (!ask_value("So (b=0) Ch.", buffer, sizeof buffer))
    return;
  // The total stays, so more So channels mean fewer DWI channels: 2 of 7 leaves 5, below the
  // minimum of 6, and is refused. As with the total, an accepted change resets the b values.
  const auto m = static_cast<int32_t>(std::strtol(buffer, nullptr, 10));
  if (m == 1)
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dti_data, dti_data->num_DTI_channels);
  else
    KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(dti_data, dti_data->num_DTI_channels, m);
  KUBdti_DumpMPGvectorSetting(dti_data);
}

void mpg_set_uniform_b_value(KubDtiData* dti_data) {
  if (!dti_data)
    return;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%4.2f", static_cast<double>(KUBdti_GetUniformBvalueOfDTI(dti_data)));
  if (!ask_value("uniform b", buffer, sizeof buffer))
    return;
  const float b = std::strtof(buffer, nullptr);
  // Only DWI channels change; So channels keep b 0, and directions and ready stay as they are. The
  // bounds keep the index inside the array whatever the stored counts are.
  for (int32_t i = dti_data->num_So_channels; i < dti_data->num_DTI_channels && i < KUB_DTI_MAX_CHANNELS; ++i)
    if (i >= 0)
      dti_data->b_values[i] = b;
  KUBdti_DumpMPGvectorSetting(dti_data);
}
