// The shared library's own translation unit. Everything it holds comes from
// the core archive, linked whole; the exports map keeps the dynamic symbol
// table to the four functions the host looks up.
