// The translation unit the shared precompiled standard headers are built with.
