-- Per-style fade durations for the glow overlay.
-- 250 ms each gives a gentle ramp without changing the perceived behaviour much.
-- Existing rows pick up the defaults automatically.
ALTER TABLE glow_styles ADD COLUMN fade_in_ms  INTEGER NOT NULL DEFAULT 250;
ALTER TABLE glow_styles ADD COLUMN fade_out_ms INTEGER NOT NULL DEFAULT 250;
