// The profile functions GetPrivateProfileStringA and
// WritePrivateProfileStringA and their list forms.
//
// Each call makes a handle on the named file (ph_fwk::IniFileRef), which
// binds to the process-wide shared copy of the file, and drops it at the
// end; the INI library does all locking (per file, and its registry). These
// are export boundaries: nothing thrown inside leaves them, an allocation
// failure answers as a failed call with ERROR_NOT_ENOUGH_MEMORY.
#include "mgsource/settings/profile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/settings/inifile.h"
#include "platform/threads.h"

namespace {

// Lays the names out as a double-zero-terminated list (see profile.h).
uInt32 FillList(const std::vector<std::string>& names, CStr buf, uInt32 size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (size < 2) return 0;
    buf[1] = 0;
    uInt32 pos = 0;
    for (const std::string& name : names) {
        const uInt32 len = uInt32(name.size());
        const uInt32 space = size - pos;
        // The name, its zero and the list's closing zero must fit.
        if (len <= space && space - len >= 2) {
            std::memcpy(buf + pos, name.data(), len);
            buf[pos + len] = 0;
            pos += len + 1;
        } else {
            std::memcpy(buf + pos, name.data(), len < space ? len : space);
            buf[size - 2] = 0;
            pos = size - 1;
            break;
        }
    }
    buf[pos] = 0;
    return pos ? pos - 1 : 0;
}

void ClearBuffer(CStr buf, uInt32 size) {
    if (buf && size) buf[0] = 0;
}

} // namespace

uInt32 ProfileListKeys(ConstCStr fileName, ConstCStr section, CStr buf, uInt32 size) {
    std::vector<std::string> names;
    if (fileName && section) {
        ph_fwk::IniFileRef ref(fileName);
        auto [ok, it] = ref.GetEntries(section);
        if (ok && it) {
            std::string key;
            for (; !it->AtEnd(); it->Next()) {
                it->Key(key);
                names.push_back(key);
            }
        }
        delete it;
    }
    return FillList(names, buf, size);
}

uInt32 ProfileListSections(ConstCStr fileName, CStr buf, uInt32 size) {
    std::vector<std::string> names;
    if (fileName) {
        ph_fwk::IniFileRef ref(fileName);
        auto [ok, it] = ref.GetSections();
        if (ok && it) {
            std::string name;
            for (; !it->AtEnd(); it->Next()) {
                it->Name(name);
                names.push_back(name);
            }
        }
        delete it;
    }
    return FillList(names, buf, size);
}

uInt32 QX_STDCALL GetPrivateProfileStringA(ConstCStr section, ConstCStr key, ConstCStr def, CStr buf, uInt32 size,
                                           ConstCStr fileName) {
    if (!buf || size == 0) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        if (!section) return ProfileListSections(fileName, buf, size);
        if (!key) return ProfileListKeys(fileName, section, buf, size);
        std::string value = def ? def : "";
        if (fileName) value = ph_fwk::ReadValue(fileName, section, key, value);
        if (value.size() < size) {
            std::memcpy(buf, value.c_str(), value.size() + 1);
            return uInt32(value.size());
        }
        std::memcpy(buf, value.data(), size - 1);
        buf[size - 1] = 0;
        return size - 1;
    } catch (...) {
        ClearBuffer(buf, size);
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int32 QX_STDCALL WritePrivateProfileStringA(ConstCStr section, ConstCStr key, ConstCStr text, ConstCStr fileName) {
    if (!section || !fileName) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        ph_fwk::IniFileRef ref(fileName);
        // Removing what is not there still counts as done; a removal that
        // could not be written back does not.
        bool saveFailed = false;
        if (!key) {
            ref.RemoveSection(section, &saveFailed);
            return saveFailed ? 0 : 1;
        }
        if (!text) {
            ref.RemoveEntry(section, key, &saveFailed);
            return saveFailed ? 0 : 1;
        }
        return ref.SetValue(section, key, text) ? 1 : 0;
    } catch (...) {
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int32 StubGetProfileString(const char*, const char*, const char* def, char* buffer, int32 size) {
    if (!buffer || size <= 0) return 0;
    const char* text = def ? def : "";
    const size_t n = std::min<size_t>(std::strlen(text), size_t(size - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return 0;
}
