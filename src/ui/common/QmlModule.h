#pragma once

// Keeps a statically linked QML module in the program. The module's generated registration file
// makes the module known to the QML runtime when it is linked in, but no code refers to that file,
// so the linker would leave it out. Naming its registration function from a file that is linked
// anyway keeps it: place TOVRIN_USE_QML_MODULE(Tovrin_Overlay) (the URI with underscores) at
// namespace scope in the .cpp that loads the module's windows.
struct QmlModuleUse {
    explicit QmlModuleUse(void (*registration)()); // out of line, so the reference stays
};

#define TOVRIN_USE_QML_MODULE(uri)                                                                                     \
    void qml_register_types_##uri();                                                                                   \
    static const QmlModuleUse tovrinQmlModule_##uri(&qml_register_types_##uri)
