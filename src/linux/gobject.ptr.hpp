#pragma once

#include <glib-object.h>

#include "support/handle.hpp"

namespace velmora::linux_shell {

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = RefHandle<T, g_object_ref, g_object_unref>;

// A string GLib allocated.
using GCharPtr = Handle<gchar, g_free>;
using GErrorPtr = Handle<GError, g_error_free>;

}  // namespace velmora::linux_shell
