// The state of one instance of the engine module, and the steps that fill
// its namespace. module.cpp runs the steps in the order in which the names
// appear in the namespace; each file defines the functions of its topic.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

#include "common/py/module.h"
#include "tonelet/core/text.h"

namespace tonelet {

namespace nb = nanobind;

struct Tonelet final : parlune::Module {
  using Module::Module;
  void exec() override;

  // The module's own Token class as it was made: its MRO, a copy of its
  // namespace and the code of its __init__. While the class is unchanged,
  // the word timing makes its records directly (records.cpp).
  struct TokenShape {
    nb::object mro, namespace_copy, init_code;
  } token_shape;

  // The type of the module's lazy sequences (sequences.cpp).
  nb::object sequence_type;

  int traverse_more(visitproc visit, void *arg) override;
  void clear_more() override;
};

// module.cpp
// `import <module>`, and `from <module> import <name>`, by the runtime's own
// import machinery.
nb::object import_module(const char *module);
nb::object import_from(const Tonelet &m, const char *module, parlune::Name name);

// text_bind.cpp
void def_text_measures(Tonelet &m);  // pause_limit, letter_count
void def_chunking(Tonelet &m);       // split_chunks, spoken_text
void def_estimate_tokens(Tonelet &m);

// voice.cpp
void def_voice(Tonelet &m);  // is_clone_voice, load_voice

// audio_bind.cpp
void def_measures(Tonelet &m);       // trim_silence, speech_rms, voiced_span, match_loudness
void def_unit_resample(Tonelet &m);  // _unit, _resample
void def_resample(Tonelet &m);       // resample

// backends.cpp
void def_backends(Tonelet &m);  // MLXModel, CUDAModel, load_model

// records.cpp
void def_token(Tonelet &m);
void def_result(Tonelet &m);
// The Token records of the words of the str `text`, timed over the voiced
// part [voiced_start, voiced_end] of the clip.
nb::object timed_tokens(Tonelet &m, nb::handle text, std::span<const text::WordSpan> words,
                        nb::handle voiced_start, nb::handle voiced_end);

// pipeline.cpp
void def_clone_pipeline(Tonelet &m);  // ClonePipeline

// sequences.cpp
void make_sequence_type(Tonelet &m);
void def_clone_until(Tonelet &m);
// The lazy sequence of ClonePipeline.__call__: the Results of `text`.
nb::object speak_text(Tonelet &m, nb::handle pipeline, nb::handle text, nb::handle split_pattern);

}  // namespace tonelet
