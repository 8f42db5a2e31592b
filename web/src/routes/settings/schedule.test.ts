import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { bindable } from '$lib/testing.svelte';
import { dailyTimeText, scheduleNote } from '$lib/schedule';
import ScheduleEditor from './ScheduleEditor.svelte';

afterEach(cleanup);

function open(expr: string) {
	const props = bindable({ value: expr });
	render(ScheduleEditor, { props });
	return props;
}

const radio = (name: string) => screen.getByRole('radio', { name }) as HTMLInputElement;
const field = (name: string) => screen.getByRole(name === 'Cron expression' ? 'textbox' : 'spinbutton', { name }) as HTMLInputElement;

describe('ScheduleEditor', () => {
	it.each([
		{ expr: '*/15 * * * *', mode: 'Every N minutes', fields: { 'Every N minutes': '15' } },
		{ expr: '*/5 * * * *', mode: 'Every N minutes', fields: { 'Every N minutes': '5' } },
		{ expr: '30 7 * * *', mode: 'Daily at', fields: { Hour: '7', Minute: '30' } },
		{ expr: '0 9 * * 1-5', mode: 'Advanced cron', fields: { 'Cron expression': '0 9 * * 1-5' } },
		{ expr: '*/10 9 * * *', mode: 'Advanced cron', fields: { 'Cron expression': '*/10 9 * * *' } },
		{ expr: '', mode: 'Advanced cron', fields: { 'Cron expression': '' } }
	])('opens $expr in "$mode"', ({ expr, mode, fields }) => {
		const props = open(expr);
		expect(radio(mode).checked).toBe(true);
		for (const [name, value] of Object.entries(fields)) expect(field(name).value).toBe(value);
		expect(props.value).toBe(expr);
		expect(screen.getByText(/^Cron:/).querySelector('code')?.textContent).toBe(expr);
	});

	it('keeps each mode’s own fields while switching and rebuilds the expression each time', async () => {
		const props = open('0 9 * * 1-5');
		await fireEvent.click(radio('Every N minutes'));
		expect(props.value).toBe('*/15 * * * *');
		await fireEvent.input(field('Every N minutes'), { target: { value: '20' } });
		expect(props.value).toBe('*/20 * * * *');

		await fireEvent.click(radio('Daily at'));
		expect(props.value).toBe('0 10 * * *');
		await fireEvent.input(field('Hour'), { target: { value: '7' } });
		await fireEvent.input(field('Minute'), { target: { value: '45' } });
		expect(props.value).toBe('45 7 * * *');

		// The advanced text is the expression the editor opened with, not another mode's.
		await fireEvent.click(radio('Advanced cron'));
		expect(props.value).toBe('0 9 * * 1-5');
		expect(field('Cron expression').value).toBe('0 9 * * 1-5');
		await fireEvent.input(field('Cron expression'), { target: { value: '0 8 1 * *' } });
		expect(props.value).toBe('0 8 1 * *');

		await fireEvent.click(radio('Every N minutes'));
		expect(props.value).toBe('*/20 * * * *');
		await fireEvent.click(radio('Daily at'));
		expect(props.value).toBe('45 7 * * *');
		await fireEvent.click(radio('Advanced cron'));
		expect(props.value).toBe('0 8 1 * *');
	});

	it.each([
		{ expr: '*/15 * * * *', name: 'Every N minutes', typed: '', expected: '*/1 * * * *' },
		{ expr: '*/15 * * * *', name: 'Every N minutes', typed: '0', expected: '*/1 * * * *' },
		{ expr: '*/15 * * * *', name: 'Every N minutes', typed: '300', expected: '*/300 * * * *' },
		{ expr: '30 7 * * *', name: 'Hour', typed: '', expected: '30  * * *' },
		{ expr: '30 7 * * *', name: 'Minute', typed: '', expected: ' 7 * * *' },
		{ expr: '30 7 * * *', name: 'Hour', typed: '25', expected: '30 25 * * *' },
		{ expr: '0 9 * * 1-5', name: 'Cron expression', typed: '', expected: '' }
	])('typing "$typed" into $name of $expr gives "$expected"', async ({ expr, name, typed, expected }) => {
		const props = open(expr);
		await fireEvent.input(field(name), { target: { value: typed } });
		expect(props.value).toBe(expected);
	});
});

describe('times in UTC', () => {
	const at = (iso: string) => new Date(iso);
	const inZone = <T>(tz: string, f: () => T): T => {
		const old = process.env.TZ;
		process.env.TZ = tz;
		try {
			return f();
		} finally {
			process.env.TZ = old;
		}
	};

	it.each([
		{ tz: 'UTC', h: 7, m: 30, now: '2026-01-15T12:00:00Z', text: '07:30 UTC · 07:30 local' },
		{ tz: 'Europe/Berlin', h: 7, m: 30, now: '2026-01-15T12:00:00Z', text: '07:30 UTC · 08:30 local' },
		{ tz: 'Europe/Berlin', h: 7, m: 30, now: '2026-07-15T12:00:00Z', text: '07:30 UTC · 09:30 local' },
		{ tz: 'Asia/Kolkata', h: 23, m: 0, now: '2026-07-15T12:00:00Z', text: '23:00 UTC · 04:30 local' },
		{ tz: 'America/New_York', h: 0, m: 5, now: '2026-01-15T12:00:00Z', text: '00:05 UTC · 19:05 local' },
		{ tz: 'UTC', h: 24, m: 0, now: '2026-01-15T12:00:00Z', text: null },
		{ tz: 'UTC', h: 7, m: null, now: '2026-01-15T12:00:00Z', text: null },
		{ tz: 'UTC', h: 7, m: 60, now: '2026-01-15T12:00:00Z', text: null }
	])('$h:$m in $tz on $now reads $text', ({ tz, h, m, now, text }) => {
		expect(inZone(tz, () => dailyTimeText(h, m, at(now)))).toBe(text);
	});

	it.each([
		{ expr: '*/15 * * * *', note: null },
		{ expr: '30 7 * * *', note: '07:30 UTC · 09:30 local' },
		{ expr: '0 9 * * 1-5', note: 'UTC' },
		{ expr: '99 7 * * *', note: 'UTC' }
	])('notes $expr in the list as $note', ({ expr, note }) => {
		expect(inZone('Europe/Berlin', () => scheduleNote(expr, at('2026-07-15T12:00:00Z')))).toBe(note);
	});

	it('shows the daily minute with two digits and the time in UTC with the local one', async () => {
		inZone('UTC', () => open('0 10 * * *'));
		expect(field('Minute').value).toBe('00');
		expect(screen.getByText('10:00 UTC · 10:00 local')).toBeTruthy();
		await fireEvent.input(field('Minute'), { target: { value: '7' } });
		expect(field('Minute').value).toBe('7');
		await fireEvent.blur(field('Minute'));
		expect(field('Minute').value).toBe('07');
		expect(screen.getByText(/^10:07 UTC · /)).toBeTruthy();
		await fireEvent.input(field('Hour'), { target: { value: '' } });
		expect(screen.getByText('UTC')).toBeTruthy();
	});

	it('names the interval field and says that hand-written times are UTC', async () => {
		open('0 9 * * 1-5');
		expect(screen.getByText('Hours and days are in UTC.')).toBeTruthy();
		await fireEvent.click(radio('Every N minutes'));
		expect(field('Every N minutes').value).toBe('15');
	});
});
