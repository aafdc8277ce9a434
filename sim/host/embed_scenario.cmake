# Writes default_scenario.cpp: the template with the default scenario's text
# and its derived reference records.
file(READ ${SCENARIO} QX_DEFAULT_SCENARIO_TEXT)
file(READ ${REFERENCE} QX_DEFAULT_REFERENCE_TEXT)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
