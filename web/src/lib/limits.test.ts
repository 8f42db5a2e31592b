import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import { fakeBridge } from './testing.svelte';
import * as limits from './limits';
import ReminderEditor from '../routes/settings/ReminderEditor.svelte';
import ScheduleEditor from '../routes/settings/ScheduleEditor.svelte';

afterEach(() => {
	cleanup();
	delete window.webkit;
});

describe('input bounds', () => {
	it('are the ones the core refuses past', () => {
		const core = readFileSync(resolve(process.cwd(), '../src/input_records.hpp'), 'utf8');
		const bound = (name: string) => Number(core.match(new RegExp(`${name} = (\\d+);`))?.[1]);
		expect(limits.NAME_MAX_CHARS).toBe(bound('kNameChars'));
		expect(limits.CRON_MAX_CHARS).toBe(bound('kCronChars'));
		expect(limits.COLOR_MAX_CHARS).toBe(bound('kColorChars'));
		expect(limits.EDGES_MAX).toBe(bound('kEdges'));
		expect(limits.SETTING_KEY_MAX_BYTES).toBe(bound('kSettingKeyBytes'));
		expect(limits.SETTING_VALUE_MAX_BYTES).toBe(bound('kSettingValueBytes'));
		// The longest text a field lets through, in the widest characters, still fits a setting.
		const widest = JSON.stringify('€'.repeat(limits.SETTING_TEXT_MAX_CHARS));
		expect(new TextEncoder().encode(widest).length).toBeLessThanOrEqual(limits.SETTING_VALUE_MAX_BYTES);
	});

	it('stop the name and the cron expression where the core would refuse them', () => {
		fakeBridge({});
		render(ReminderEditor, { props: { onDone: () => {} } });
		expect(screen.getByRole('textbox', { name: 'Name' }).getAttribute('maxlength')).toBe('1000');
		cleanup();
		render(ScheduleEditor, { props: { value: '1,2,3 * * * 1-5' } });
		expect(screen.getByRole('textbox', { name: 'Cron expression' }).getAttribute('maxlength')).toBe('1000');
	});
});
