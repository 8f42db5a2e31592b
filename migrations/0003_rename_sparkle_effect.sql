-- The effect formerly named 'sparkle' drew a filled radial burst, which its name did not match.
-- The same look is now named 'flash', and the name 'sparkle' is freed for a new particle effect.
-- From this version on, a stored 'sparkle' means the particle effect.
UPDATE glow_styles SET completion_effect = 'flash' WHERE completion_effect = 'sparkle';
