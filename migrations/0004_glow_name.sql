-- An optional name label per reminder beside the glow: with more than two active
-- reminders the colour alone does not always tell them apart.
-- name_position defaults to 'off', so every existing row renders exactly as before.
-- Valid values: off, ribbon, corner-tl, corner-tr, corner-bl, corner-br, edge-center;
-- the program validates them, the database does not.
-- name_color is nullable; NULL, the common case, means the label uses the glow colour.
ALTER TABLE glow_styles ADD COLUMN name_position TEXT NOT NULL DEFAULT 'off';
ALTER TABLE glow_styles ADD COLUMN name_color    TEXT;
