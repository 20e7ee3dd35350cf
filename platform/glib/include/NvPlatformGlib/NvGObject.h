#pragma once
// Owning pointers for GObject instances and plain GLib values, for every part that speaks GLib (the
// network layer, the web view, the GTK code). Needs the GLib headers: for implementation files.
#include <glib-object.h>

#include <utility>

template <class T>
class NvGObject {
public:
    NvGObject() = default;
    // Takes over the reference the caller holds.
    explicit NvGObject(T* object) : mObject(object) {}
    // Adds a reference of its own.
    static NvGObject ref(T* object) {
        if (object) g_object_ref(object);
        return NvGObject(object);
    }
    ~NvGObject() { reset(); }
    NvGObject(const NvGObject& other) : mObject(other.mObject) {
        if (mObject) g_object_ref(mObject);
    }
    NvGObject& operator=(const NvGObject& other) {
        if (this != &other) *this = ref(other.mObject);
        return *this;
    }
    NvGObject(NvGObject&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    NvGObject& operator=(NvGObject&& other) noexcept {
        if (this != &other) {
            reset();
            mObject = std::exchange(other.mObject, nullptr);
        }
        return *this;
    }
    void reset(T* object = nullptr) {
        T* old = std::exchange(mObject, object);
        if (old) g_object_unref(old);
    }
    T* get() const { return mObject; }
    T* release() { return std::exchange(mObject, nullptr); }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
};

// Owning pointer for boxed or plain GLib values with a free function.
template <class T, void (*Free)(T*)>
class NvGPtr {
public:
    NvGPtr() = default;
    explicit NvGPtr(T* value) : mValue(value) {}
    ~NvGPtr() { reset(); }
    NvGPtr(const NvGPtr&) = delete;
    NvGPtr& operator=(const NvGPtr&) = delete;
    NvGPtr(NvGPtr&& other) noexcept : mValue(std::exchange(other.mValue, nullptr)) {}
    NvGPtr& operator=(NvGPtr&& other) noexcept {
        if (this != &other) {
            reset();
            mValue = std::exchange(other.mValue, nullptr);
        }
        return *this;
    }
    void reset(T* value = nullptr) {
        T* old = std::exchange(mValue, value);
        if (old) Free(old);
    }
    T* get() const { return mValue; }
    T* operator->() const { return mValue; }
    T** out() {
        reset();
        return &mValue;
    }
    T* release() { return std::exchange(mValue, nullptr); }
    explicit operator bool() const { return mValue != nullptr; }

private:
    T* mValue = nullptr;
};

inline void nvGFreeChars(char* text) { g_free(text); }

using NvGError = NvGPtr<GError, g_error_free>;
using NvGChars = NvGPtr<char, nvGFreeChars>;
using NvGBytes = NvGPtr<GBytes, g_bytes_unref>;
using NvGUri = NvGPtr<GUri, g_uri_unref>;
