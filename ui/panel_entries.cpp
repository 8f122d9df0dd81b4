/*
 * Turns entry text into numbers with sscanf and numbers into text, and moves whole sets of entries
 * into the limits. A failed parse returns false with the target untouched, so the two set readers
 * can ignore the result wherever no scaling is needed.
 */
#include "ui/panel_entries.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

bool read_float_entry(const char* text, float* out) {
  float v = 0.0f;
  if (!text || std::sscanf(text, "%f", &v) != 1)
    return false;
  *out = v;
  return true;
}

bool read_int_entry(const char* text, int32_t* out) {
  int v = 0;
  if (!text || std::sscanf(text, "%d", &v) != 1)
    return false;
  *out = v;
  return true;
}

bool read_length_entry(const char* text, int32_t* nodes) {
  float v = 0.0f;
  // NaN must go before the cast, which has no defined result for it; "300" gives 256 and "-3.7"
  // gives -3.
  if (!read_float_entry(text, &v) || std::isnan(v))
    return false;
  // Truncated toward zero; anything above 256 (infinity included) is a 256-node line.
  *nodes = v > 256.0f ? 256 : static_cast<int32_t>(std::max(v, -2147483520.0f));
  return true;
}

std::string format_entry_float(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%3.2f", static_cast<double>(v));
  return buf;
}

std::string format_entry_int(int32_t v) { return std::to_string(v); }

void read_stop_if_entries(const StopIfTexts& t, KubDiffusionTensorLimits* limits, int32_t* max_nodes) {
  read_length_entry(t.length, max_nodes);
  read_float_entry(t.fa_min, &limits->FA_min);
  // The local keeps a failed parse from scaling the old limit; "1.5" is stored as 0.0015.
  float adc = 0.0f;
  if (read_float_entry(t.adc_max, &adc))
    limits->ADC_max = adc * 0.001f;
  read_float_entry(t.so_min, &limits->So_min);
  read_float_entry(t.so_max, &limits->So_max);
  read_float_entry(t.angle_max, &limits->Angle_max);
}

void read_show_if_entries(const ShowIfTexts& t, KubDiffusionTensorLimits* limits) {
  read_float_entry(t.fa_min, &limits->FA_min);
  read_float_entry(t.fa_max, &limits->FA_max);
  // v can serve both ADC bounds, since it is used only after a successful parse.
  float v = 0.0f;
  if (read_float_entry(t.adc_min, &v))
    limits->ADC_min = v * 0.001f;
  if (read_float_entry(t.adc_max, &v))
    limits->ADC_max = v * 0.001f;
  read_float_entry(t.so_min, &limits->So_min);
  read_float_entry(t.so_max, &limits->So_max);
}
