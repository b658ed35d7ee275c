// Registration of the module's functions, split by topic. module.cpp calls
// these in the order in which the names appear in the module namespace.
#pragma once

#include <nanobind/nanobind.h>

#include "common/pyns.h"

namespace tonelet {

namespace nb = nanobind;

// The module's namespace, for look-ups of constants and functions at use.
parlune::Namespace &ns();

void def_pause_limit(nb::module_ &m);     // pause_limit
void def_letter_count(nb::module_ &m);    // letter_count
void def_voice(nb::module_ &m);           // is_clone_voice, load_voice
void def_chunking(nb::module_ &m);        // split_chunks, spoken_text
void def_measures(nb::module_ &m);        // trim_silence, speech_rms, voiced_span, match_loudness
void def_unit_resample(nb::module_ &m);   // _unit, _resample
void def_estimate_tokens(nb::module_ &m); // estimate_tokens
void def_resample(nb::module_ &m);        // resample

}  // namespace tonelet
