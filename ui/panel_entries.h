#pragma once
// Text of the panels' entries without any toolkit: the "%3.2f" / "%d" forms they show and the
// conversions that read them back. A text that does not begin with a number leaves its field as it was.

#include "dti/tracking.h"

#include <cstddef>
#include <cstdint>
#include <string>

// "%f" / "%d" readers: true and *out set when text begins with a number.
bool read_float_entry(const char* text, float* out);
bool read_int_entry(const char* text, int32_t* out);
// " Length (steps) =   ": read as a float and truncated; more than 256 becomes 256.
bool read_length_entry(const char* text, int32_t* nodes);

std::string format_entry_float(float v); // "%3.2f"
std::string format_entry_int(int32_t v); // "%d"

// The six "Stop if" entries of the tracking and modeling panels, in row order.
struct StopIfTexts {
  const char* length;
  const char* fa_min;
  const char* adc_max; // x1k
  const char* so_min;
  const char* so_max;
  const char* angle_max;
};
// Reads all six into the limits and the node count; the ADC entry is x 0.001.
void read_stop_if_entries(const StopIfTexts& t, KubDiffusionTensorLimits* limits, int32_t* max_nodes);

// The six "Show if" entries of the diffusion profile panel: FA low/high, ADC low/high (x1k), So low/high.
struct ShowIfTexts {
  const char* fa_min;
  const char* fa_max;
  const char* adc_min;
  const char* adc_max;
  const char* so_min;
  const char* so_max;
};
void read_show_if_entries(const ShowIfTexts& t, KubDiffusionTensorLimits* limits);
