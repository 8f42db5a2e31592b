import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FEEDBACK_URL } from './links';

describe('feedback address', () => {
	it('is the one the core configuration carries', () => {
		const config = readFileSync(resolve(process.cwd(), '../src/config/context.hpp'), 'utf8');
		const match = config.match(/kFeedbackUrl = "([^"]+)"/);
		expect(match?.[1]).toBe(FEEDBACK_URL);
	});
});
