// Module initialisation shared by the extension modules.
//
// PARLUNE_MODULE(name, m) { ... } defines PyInit_<name> with multi-phase
// initialisation: the runtime creates the module object and then runs the
// body as the module's execution step. Unlike nanobind's own NB_MODULE, an
// error raised by the body (a failing import of a dependency, say) reaches
// the importer unchanged instead of being wrapped in a generic ImportError.
#pragma once

#include <nanobind/nanobind.h>

#define PARLUNE_MODULE_IMPL(name, variable)                                    \
    static void parlune_##name##_exec_impl(nanobind::module_);                 \
    static int parlune_##name##_exec(PyObject *m) {                            \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                    \
        try {                                                                  \
            parlune_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m)); \
            return 0;                                                          \
        } catch (nanobind::python_error &e) {                                  \
            e.restore();                                                       \
        } catch (const std::exception &e) {                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                      \
        }                                                                      \
        return -1;                                                             \
    }                                                                          \
    static PyModuleDef_Slot parlune_##name##_slots[] = {                       \
        {Py_mod_exec, (void *) parlune_##name##_exec},                         \
        NB_MODULE_SLOTS_2};                                                    \
    static struct PyModuleDef parlune_##name##_module = {                      \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                     \
        parlune_##name##_slots, nullptr, nullptr,                              \
        nanobind::detail::nb_module_free};                                     \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        return PyModuleDef_Init(&parlune_##name##_module);                     \
    }                                                                          \
    void parlune_##name##_exec_impl(nanobind::module_ variable)

#define PARLUNE_MODULE(name, variable) PARLUNE_MODULE_IMPL(name, variable)
