// The host class library's wide string: UTF-16 text that owns its storage.
#ifndef ZXMGM_WSTRING_H
#define ZXMGM_WSTRING_H

#include <string>

using CzxWString = std::u16string;

#endif
