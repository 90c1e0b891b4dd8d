// node cyclonedx.js FILE...: whether each FILE is a CycloneDX 1.6 JSON BOM,
// as CycloneDX's own strict schema has it (its library's validator): one
// line each, "FILE: valid" or "FILE: invalid: WHY"; exit 1 if one is not.
const cdx = require("@cyclonedx/cyclonedx-library");
const fs = require("fs");

const validator = new cdx.Validation.JsonStrictValidator(cdx.Spec.Version.v1dot6);
(async () => {
	let bad = 0;
	for (const file of process.argv.slice(2)) {
		const errors = await validator.validate(fs.readFileSync(file, "utf8"));
		if (errors === null) {
			console.log(`${file}: valid`);
		} else {
			bad++;
			console.log(`${file}: invalid: ${JSON.stringify(errors)}`);
		}
	}
	process.exit(bad ? 1 : 0);
})().catch((e) => { console.log(`cyclonedx.js: ${e.message}`); process.exit(2); });
