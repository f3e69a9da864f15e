/* What the shared libraries export. They are built with hidden visibility, so only what
 * carries ZXMGM_API (the library's classes and the stand-ins' interfaces) reaches their
 * dynamic symbol tables; everything else binds inside the library that defines it. Also
 * included from C (the command library's header). */
#ifndef ZXMGM_EXPORT_H
#define ZXMGM_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZXMGM_API __attribute__((visibility("default")))
#else
#define ZXMGM_API
#endif

#endif
