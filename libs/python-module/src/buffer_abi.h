// The buffer protocol for a module built against the 3.10 stable ABI.
//
// The limited API declares Py_buffer, the PyBUF_* flags and the functions
// below only from 3.11 on, when they entered the stable ABI as they already
// were: CPython has exported them (PyObject_CheckBuffer since 3.9), with
// this layout of Py_buffer, since 3.3. Declaring them here, exactly as
// 3.11's pybuffer.h does, lets the one abi3 module read arrays in place on
// 3.10 too.
#ifndef OSTREL_PYTHON_MODULE_BUFFER_ABI_H_
#define OSTREL_PYTHON_MODULE_BUFFER_ABI_H_

#include <Python.h>

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030B0000

extern "C" {
typedef struct {
  void* buf;
  PyObject* obj;  // owned reference
  Py_ssize_t len;
  Py_ssize_t itemsize;
  int readonly;
  int ndim;
  char* format;
  Py_ssize_t* shape;
  Py_ssize_t* strides;
  Py_ssize_t* suboffsets;
  void* internal;
} Py_buffer;

PyAPI_FUNC(int) PyObject_CheckBuffer(PyObject* obj);
PyAPI_FUNC(int) PyObject_GetBuffer(PyObject* obj, Py_buffer* view, int flags);
PyAPI_FUNC(int) PyBuffer_IsContiguous(const Py_buffer* view, char order);
PyAPI_FUNC(void) PyBuffer_Release(Py_buffer* view);
}

#define PyBUF_WRITABLE 0x0001
#define PyBUF_FORMAT 0x0004
#define PyBUF_ND 0x0008
#define PyBUF_STRIDES (0x0010 | PyBUF_ND)
#define PyBUF_C_CONTIGUOUS (0x0020 | PyBUF_STRIDES)
#define PyBUF_RECORDS_RO (PyBUF_STRIDES | PyBUF_FORMAT)

#endif

#endif  // OSTREL_PYTHON_MODULE_BUFFER_ABI_H_
