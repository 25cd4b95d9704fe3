# Writes DIR/brenvik-python, a relative link to the Python environment ENV.
file(RELATIVE_PATH target "${DIR}" "${ENV}")
file(REMOVE "${DIR}/brenvik-python")
file(CREATE_LINK "${target}" "${DIR}/brenvik-python" SYMBOLIC)
