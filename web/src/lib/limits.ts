// What the core stores at most (src/input_records.hpp): the page's fields stop at the same
// bounds, so a person never types past what a command would refuse.

/** A reminder's name, in characters. */
export const NAME_MAX_CHARS = 1000;
/** A cron expression, in characters. */
export const CRON_MAX_CHARS = 1000;
/** A glow or name colour, in characters. */
export const COLOR_MAX_CHARS = 64;
/** Entries of a style's edge list. */
export const EDGES_MAX = 16;
/** A setting's key, in bytes. */
export const SETTING_KEY_MAX_BYTES = 128;
/** A setting's value, as the bytes of its compact JSON text. */
export const SETTING_VALUE_MAX_BYTES = 65536;
/**
 * A text setting typed into a field: its JSON string (two quotation marks, at most three
 * bytes for each UTF-16 unit a field counts) stays within SETTING_VALUE_MAX_BYTES.
 */
export const SETTING_TEXT_MAX_CHARS = Math.floor((SETTING_VALUE_MAX_BYTES - 2) / 3);
