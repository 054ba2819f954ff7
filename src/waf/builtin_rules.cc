// The built-in signature rules. Patterns are RE2 syntax; every candidate
// text reaches them decoded (see decode.h), so they are written against
// plain text, never against escapes.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/strings.h"
#include "waf/rule.h"

namespace velnor::waf {
namespace {

// One row of the built-in table, held as plain literals so that the whole rule set can be written
// as a single constant array. BuildBaseline turns a row into a Rule and compiles its pattern.
// Members are filled by position, so a new member or a changed order has to be carried through all
// the rows. The text members other than pattern must not be null, since they are copied into the
// Rule as strings.
struct BuiltinRow {
  // Copied into the Rule as written and printed when the pattern fails to compile. Ids are not
  // compared with one another while the list is built, so keeping them unique is up to whoever
  // edits the table.
  const char* id;
  // A label separate from the id and not derivable from it: velnor.sqli.nosql_advanced is named
  // NoSQL-Search-Script-Injection. The predicates at the end of the file test the id or the
  // category, so a change of name does not alter their answers.
  const char* name;
  // Drives the predicates at the end of the file, so a new value here can change how a rule is
  // treated. It is not always the middle part of the id: velnor.ldap.injection is filed under
  // sqli, velnor.esi.injection under xss and velnor.upload.dangerous_extension under webshell.
  const char* category;
  // Copied without clamping or checking. The rows run from 4 (velnor.bot.user_agent) to 10
  // (velnor.rce.log4shell), and a new row should stay on that scale to remain comparable with the
  // others.
  int64_t severity;
  // Text for people; the matching rests on pattern alone, so the two have to be edited together.
  // Unlike the patterns these are ordinary string literals, in which a backslash or a double quote
  // needs its own escape.
  const char* description;
  // Stored in the Rule exactly as the row has it, without a pass through NormalizeAction. Rows
  // meant to alert, such as velnor.graphql.probe and the mass-assignment ones, spell out "log"; a
  // string NormalizeAction does not recognise comes out of it as "block".
  const char* action;
  // The parts of the request the rule looks at, kept in the order written. An initializer_list
  // does not own its elements: the arrays behind these lists last because the table itself has
  // static storage. A row built as a local variable must not be used after its block ends.
  std::initializer_list<const char*> fields;
  // Written as a raw string with the delimiter re, so backslashes and quotes reach RE2 untouched,
  // but a pattern cannot contain a closing parenthesis directly followed by re and a double quote.
  // Use nullptr and not an empty string for a row without a pattern: RE2 compiles an empty pattern
  // without complaint and finds it in any text.
  const char* pattern;  // nullptr: a record that never matches in the walk
};

// Registration order is evaluation order among the built-in rules.
const BuiltinRow kBuiltinRows[] = {
    {"velnor.sqli.union_select", "SQLi-UNION", "sqli", 9, "SQL injection via UNION SELECT", "", {"body", "query"}, R"re((?i)union(?:\s|/\*.*?\*/)+(?:all(?:\s|/\*.*?\*/)+)?select)re"},
    {"velnor.sqli.boolean_logic", "SQLi-OR", "sqli", 8, "Detects a quote, or/and, a number and a comparison or comment tail (quoted tautology)", "", {"body", "query"}, R"re((?i)(?:'(?:\s|/\*.*?\*/)*(?:or|and)(?:\s|/\*.*?\*/)+[0-9]+'?(?:\s|/\*.*?\*/)*(?:=|like|--|#)))re"},
    {"velnor.sqli.drop_table", "SQLi-DROP", "sqli", 10, "Detects drop and table separated by whitespace or inline comments", "", {"body", "query"}, R"re((?i)drop(?:\s|/\*.*?\*/)+table)re"},
    {"velnor.sqli.insert_into", "SQLi-INSERT", "sqli", 8, "Detects insert into, a table name and values, separated by whitespace or inline comments", "", {"body", "query"}, R"re((?i)insert(?:\s|/\*.*?\*/)+into(?:\s|/\*.*?\*/)+[\w.`"\[\]]+(?:\s|/\*.*?\*/)*(?:\([^)]*\)(?:\s|/\*.*?\*/)*)?values)re"},
    {"velnor.xss.script_tag", "XSS-Script", "xss", 8, "Detects a complete script element", "", {"body", "query"}, R"re((?i)<script[^>]*>.*?</script>)re"},
    {"velnor.xss.event_handler", "XSS-Event", "xss", 7, "Detects an attribute on plus one of about fifty DOM event names, then optional spaces and =", "", {"body", "query"}, R"re((?i)\bon(?:abort|afterprint|animationend|animationstart|auxclick|beforeprint|beforeunload|blur|canplay|change|click|contextmenu|copy|cut|dblclick|drag|dragend|dragenter|dragleave|dragover|dragstart|drop|durationchange|ended|error|focus|focusin|focusout|hashchange|input|invalid|keydown|keypress|keyup|load|loadeddata|loadstart|message|mousedown|mouseenter|mouseleave|mousemove|mouseout|mouseover|mouseup|mousewheel|paste|pause|play|pointerdown|pointerover|popstate|progress|reset|resize|scroll|search|seeked|select|show|submit|toggle|touchstart|transitionend|unload|wheel)\s*=)re"},
    {"velnor.xss.javascript_uri", "XSS-Javascript", "xss", 7, "Detects javascript, optional spaces, colon", "", {"body", "query"}, R"re((?i)javascript\s*:)re"},
    {"velnor.xss.data_uri", "XSS-DataURI", "xss", 6, "Detects data, colon and text/html with optional spaces", "", {"body", "query"}, R"re((?i)data\s*:\s*text/html)re"},
    {"velnor.lfi.path_traversal", "LFI-Traversal", "lfi", 8, "Detects two or more ../ or ..\\ steps in a row", "", {"url", "query", "body"}, R"re((?i)(?:\.\.[/\\]){2,})re"},
    {"velnor.lfi.etc_passwd", "LFI-Passwd", "lfi", 9, "Detects /etc/ followed by passwd, shadow or hosts", "", {"url", "query", "body"}, R"re((?i)/etc/(?:passwd|shadow|hosts))re"},
    {"velnor.rce.command_injection", "RCE-Command", "rce", 10, "Detects a shell separator followed by a shell or download tool name", "", {"body", "query"}, R"re((?i)(?:;|\|\||&)\s*(?:bash|sh|cmd|powershell|wget|curl|nc|python|perl|ruby)\b)re"},
    {"velnor.rce.backtick_exec", "RCE-Backtick", "rce", 9, "Detects text between two backticks", "", {"body", "query"}, R"re(`[^`]+`)re"},
    {"velnor.rce.subshell_exec", "RCE-Subshell", "rce", 9, "Detects a $( ... ) command substitution", "", {"body", "query"}, R"re(\$\([^)]+\))re"},
    {"velnor.ssrf.internal_services", "SSRF-Internal", "ssrf", 8, "Detects loopback, private and link-local addresses and their numeric forms, a cloud metadata host name and public wildcard names that resolve to loopback", "", {"body", "query", "headers"}, R"re((?i)(?:^|[/@=\s\[])(?:127\.\d{1,3}\.\d{1,3}\.\d{1,3}|0\.0\.0\.0|localhost\b|10\.\d{1,3}\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|169\.254\.\d{1,3}\.\d{1,3}|::1\b|::ffff:|fe80:|f[cd][0-9a-f]{2}:|0x7f[0-9a-f]{0,6}\b|0177\.|2130706433\b|metadata\.google\.internal|(?:[a-z0-9-]+\.)*(?:localtest\.me|lvh\.me|vcap\.me|lacolhost\.com|nip\.io|sslip\.io|xip\.io)\b))re"},
    {"velnor.ssrf.cloud_metadata", "SSRF-Cloud", "ssrf", 9, "Detects the link-local metadata address or the /latest/meta-data path", "", {"body", "query", "headers"}, R"re((?i)(?:169\.254\.169\.254|/latest/meta-data))re"},
    {"velnor.scanner.paths", "Scanner-Paths", "scanner", 6, "Detects dot-files and their backup copies, CMS administration and install paths, readme, changelog and version files, PHP info and test pages", "", {"url", "query"}, R"re((?i)(?:^|[/=])\.(?:env|git|svn|hg|bzr|htaccess|htpasswd|htdigest|ds_store|bash_history|bashrc|zsh_history|mysql_history|psql_history|ssh|aws|npmrc|pgpass|my\.cnf|idea|vscode)(?:$|[/.~#_-])|\.(?:bak|old|orig|save|swp|swo)$|~$|/(?:wp-admin|wp-login\.php|wp-config\.php|wp-content/|wp-includes/|xmlrpc\.php|phpmyadmin|pma/|administrator/|install\.php|setup\.php|installer/|typo3/|joomla|drupal|magento|config\.php)|/(?:readme|changelog|changes|license|version)\.(?:txt|md|html?)$|/(?:phpinfo|info|test|php_info|i)\.php\b)re"},
    {"velnor.scanner.user_agent", "Scanner-UserAgent", "scanner", 7, "Detects the names of about thirty vulnerability scanners and fuzzers", "", {"headers"}, R"re((?i)^User-Agent:.*(?:nikto|sqlmap|nmap nse|nmap scripting engine|masscan|zgrab|nessus|openvas|acunetix|netsparker|webinspect|w3af|arachni|skipfish|dirbuster|gobuster|dirb/|wfuzz|fuzz faster u fool|ffuf|nuclei|wpscan|whatweb|havij|commix|sqlninja|pangolin|dotdotpwn|bsqlbf|zmeu|jorgee|struts-pwn|vega/|qualys was|detectify|\(hydra\)))re"},
    {"velnor.recon.paths", "Recon-Paths", "recon", 5, "Detects server status and info pages, the profiler path and the actuator health path", "", {"url", "query"}, R"re((?i)/(?:server-status|server-info|_profiler|actuator/health)\b)re"},
    {"velnor.disclosure.sensitive_files", "Disclosure-Files", "disclosure", 9, "Detects system files (/etc/passwd, /etc/shadow, /etc/hosts, win.ini, boot.ini) and .env, .git/config, web.config", "", {"url", "query", "body"}, R"re((?i)/etc/(?:passwd|shadow|hosts)\b|\bwin\.ini\b|\bboot\.ini\b|(?:^|[/\\=])\.env\b|\.git/config\b|\bweb\.config\b)re"},
    {"velnor.auth.bypass", "Auth-Bypass", "auth", 8, "Detects admin' followed by a comment marker or the '1'='1 tautology", "", {"body", "query"}, R"re((?i)admin'\s*(?:--|#|/\*)|'1'\s*=\s*'1)re"},
    {"velnor.bot.user_agent", "Bot-UserAgent", "bot", 4, "Detects tokens of HTTP client libraries and headless browsers (about twenty)", "", {"headers"}, R"re((?i)^User-Agent:.*(?:curl/|wget/|python-requests|python-urllib|python-httpx|aiohttp|go-http-client|okhttp|apache-httpclient|java/\d|libwww-perl|lwp::|axios/|node-fetch|undici|guzzlehttp|scrapy|httpie|headlesschrome|phantomjs|puppeteer|playwright|selenium|slimerjs))re"},
    {"velnor.protocol.null_byte", "Protocol-NullByte", "protocol", 6, "Detects invalid null byte character sequences in requests", "", {"body", "query", "headers"}, R"re(\x00)re"},
    {"velnor.anomaly.crlf", "Anomaly-CRLF", "anomaly", 7, "Detects a line break followed by a header name and colon", "", {"body", "query", "headers"}, R"re((?:\r?\n)(?:[a-zA-Z0-9-]+)\s*:)re"},
    {"velnor.auth.jwt_alg_none", "Auth-JWT-AlgNone", "auth", 9, "Detects the encoded JWT header that declares algorithm none", "", {"headers", "body", "query"}, R"re(eyJhbGciOiJub25lIn0)re"},
    {"velnor.auth.null_bearer", "Auth-NullBearer", "auth", 7, "Detects Bearer followed by a placeholder token (null, undefined, none, empty, test, admin, root, 0, nil, true, false, a ${...} template)", "", {"headers", "body", "query"}, R"re((?i)\bbearer\s+(?:null|undefined|none|empty|test|admin|root|0|nil|true|false|\$\{[^}]*\})(?:$|[\s,;"'&]))re"},
    {"velnor.smuggling.transfer_encoding_obfuscation", "Smuggle-TE-Obfuscation", "smuggling", 8, "Detects transfer codings chunked combined with identity, gzip or deflate", "", {"headers"}, R"re((?i)\b(?:identity[\s,]+chunked|chunked[\s,]+identity|gzip[\s,]+chunked|chunked[\s,]+gzip|deflate[\s,]+chunked|chunked[\s,]+deflate)\b)re"},
    {"velnor.smuggling.nested_request", "Smuggle-NestedRequest", "smuggling", 9, "Detects a CRLF followed by a request line (method, target, HTTP/digit)", "", {"body"}, R"re((?i)\r\n(?:GET|POST|PUT|DELETE|HEAD|OPTIONS|PATCH|TRACE|CONNECT)\s+\S+\s+HTTP/\d)re"},
    {"velnor.smuggling.negative_content_length", "Smuggle-NegCL", "smuggling", 8, "Detects content-length, colon and a minus sign before digits", "", {"headers", "body"}, R"re((?i)content-length\s*:\s*-\s*\d)re"},
    {"velnor.rce.log4shell", "RCE-Log4Shell", "rce", 10, "Detects a ${ lookup of jndi, lower or upper", "", {"body", "query", "headers"}, R"re(\$\{\s*(?:jndi|lower|upper):)re"},
    {"velnor.rce.spring4shell", "RCE-Spring4Shell", "rce", 10, "Detects the class-loader property path of the Spring4Shell exploit (case-sensitive)", "", {"body", "query"}, R"re((?:class|Class)\.module\.classLoader|\bclass\.classLoader\.|\[class\]\.module\.classLoader)re"},
    {"velnor.sqli.time_based", "SQLi-TimeBased", "sqli", 9, "Detects time-delay calls of several SQL dialects (SLEEP, BENCHMARK, WAITFOR DELAY, pg_sleep, DBMS_PIPE.RECEIVE_MESSAGE)", "", {"body", "query"}, R"re((?i)\bsleep\s*\(\s*\d|\bbenchmark\s*\(\s*\d|\bwaitfor\s+delay\s+'|\bpg_sleep\s*\(|\bdbms_pipe\.receive_message\s*\()re"},
    {"velnor.sqli.nosql_operator", "SQLi-NoSQL", "sqli", 9, "Detects NoSQL query operators written with a dollar sign", "", {"body", "query"}, R"re((?i)\$(?:ne|eq|gt|gte|lt|lte|in|nin|regex|where|exists|expr|elemmatch|or|and|not|nor|all|size|type)\b)re"},
    {"velnor.sqli.function_calls", "SQLi-FunctionCalls", "sqli", 7, "Detects SQL server variables (@@version and others) and identity function calls (version(), user(), database() and others)", "", {"body", "query"}, R"re((?i)@@(?:version|datadir|hostname|basedir|servername|tmpdir|language)\b|\b(?:version|user|current_user|session_user|system_user|database|schema|connection_id|last_insert_id|sqlite_version)\s*\(\s*\))re"},
    {"velnor.sqli.information_schema", "SQLi-InformationSchema", "sqli", 8, "Detects SQL catalogue table names as whole words", "", {"body", "query"}, R"re((?i)\b(?:information_schema|pg_catalog|pg_shadow|pg_user|pg_tables|sqlite_master|sqlite_schema|sysobjects|syscolumns|sysdatabases|msysobjects|mysql\.user|all_tables|user_tables|dba_users|sys\.tables|sys\.objects|sys\.databases)\b)re"},
    {"velnor.xss.svg", "XSS-SVG", "xss", 8, "Detects an svg element with an SVG-only event attribute", "", {"body", "query"}, R"re((?i)<svg\b[^>]*\bon(?:load|begin|end|repeat|zoom|activate|focusin|focusout|svgload|animationstart)\s*=)re"},
    {"velnor.xss.html5", "XSS-HTML5", "xss", 8, "Detects media and form elements with rare event attributes", "", {"body", "query"}, R"re((?i)<(?:video|audio|source|track|input|form|button|select|textarea|details|marquee|object|embed|keygen|body|isindex)\b[^>]*\bon(?:error|focus|blur|toggle|invalid|loadstart|canplay|play|playing|progress|durationchange|volumechange|seeked|seeking|ended|pageshow|animationstart|transitionend|start|finish|bounce)\s*=|<(?:button|input|form)\b[^>]*\bformaction\s*=)re"},
    {"velnor.xss.css_expression", "XSS-CSS-Expression", "xss", 7, "Detects CSS expression(), -moz-binding and behavior: url(", "", {"body", "query"}, R"re((?i):\s*expression\s*\(|-moz-binding|behavior\s*:\s*url\s*\()re"},
    {"velnor.ssti.jinja2", "SSTI-Jinja2", "ssti", 9, "Detects {{ with Python introspection names or a method call, or {% with a template statement (case-sensitive)", "", {"body", "query"}, R"re(\{\{[^}]*(?:__class__|__mro__|__subclasses__|__globals__|__builtins__|__init__|__dict__|config\.items|request\.application|lipsum|cycler|joiner)|\{\{[^}]*\w\.\w+\s*\(|\{%-?\s*(?:if|for|set|import|include|extends|block|macro|call|filter|with|from|raw)\b)re"},
    {"velnor.ssti.freemarker", "SSTI-Freemarker", "ssti", 9, "Detects FreeMarker object access reaching its internals, or assign, set or import directives with a value", "", {"body", "query"}, R"re((?i)freemarker\.template\.utility|\?new\s*\(|\?api\.|\.getClassLoader\s*\(|<#(?:assign|set|import)\s+\S)re"},
    {"velnor.xxe.entity", "XXE-Entity", "xxe", 9, "Detects an ENTITY declaration with SYSTEM or PUBLIC", "", {"body", "query"}, R"re((?i)<!ENTITY\s+(?:%\s*)?[\w.:-]+\s+(?:SYSTEM|PUBLIC)\b)re"},
    {"velnor.xxe.file", "XXE-File", "xxe", 8, "Detects a URL with a file-access scheme (file, php, expect, phar, data, glob, zip, rar, ogg)", "", {"body", "query"}, R"re((?i)\b(?:file|php|expect|phar|data|glob|zip|rar|ogg)://)re"},
    {"velnor.deserialize.java", "Deserialize-Java", "deserialization", 9, "Detects serialised Java object magic in base64 and gadget class names", "", {"body", "query"}, R"re((?i)rO0AB|\baced0005|org\.apache\.commons\.collections\d?\.functors|InvokerTransformer|ChainedTransformer|ysoserial|com\.sun\.rowset\.JdbcRowSetImpl|TemplatesImpl|org\.codehaus\.groovy\.runtime\.ConvertedClosure|java\.util\.PriorityQueue.*Comparator)re"},
    {"velnor.deserialize.php", "Deserialize-PHP", "deserialization", 8, "Detects PHP serialised values or unserialize( on request input", "", {"body", "query"}, R"re((?i)(?:^|[;{=&"'\s])(?:[OC]:\d+:"[^"]+":\d+:\{|a:\d+:\{(?:[si]:|\})|s:\d+:"[^"]*";)|\bunserialize\s*\()re"},
    {"velnor.webshell.php", "Webshell-PHP", "webshell", 9, "Detects PHP eval on request input, assert(, create_function(, preg_replace with /e, process-execution calls", "", {"body", "query"}, R"re((?i)\beval\s*\(\s*(?:base64_decode\s*\(\s*)?\$_(?:GET|POST|REQUEST|COOKIE|SERVER|FILES)|\bassert\s*\(|\bcreate_function\s*\(|\bpreg_replace\s*\(\s*['"][^'"]*/[a-z]*e[a-z]*['"]|\b(?:system|passthru|shell_exec|proc_open|popen|pcntl_exec|exec)\s*\(\s*\$_(?:GET|POST|REQUEST|COOKIE))re"},
    {"velnor.lfi.php_wrappers", "LFI-PHP-Wrappers", "lfi", 8, "Detects PHP stream wrappers such as php://filter and php://input", "", {"body", "query"}, R"re((?i)php://(?:filter|input|memory|temp|fd|stdin|stdout|output))re"},
    {"velnor.openredirect.scheme", "OpenRedirect", "openredirect", 6, "Detects a javascript:, data:, vbscript: or file: URI", "", {"body", "query", "headers"}, R"re((?i)(?:^|[=\s"'(,:])(?:javascript|vbscript)\s*:|(?:^|[=\s"'(,])data:[a-z]+/[a-z0-9.+-]+[;,]|(?:^|[=\s"'(,])file:/)re"},
    {"velnor.smuggling.multiple_content_length", "Smuggle-MultipleCL", "smuggling", 8, "Detects two numbers separated by a comma", "", {"headers"}, R"re(\b\d+\s*,\s*\d+\b)re"},
    {"velnor.ssti.smarty", "SSTI-Smarty", "ssti", 9, "Detects Smarty system, php, include and extends tags and version probes", "", {"body", "query"}, R"re((?i)\{(?:system|php|include|extends|fetch|eval)\b|\{\$smarty\.(?:version|template|now|const))re"},
    {"velnor.ssti.twig", "SSTI-Twig", "ssti", 9, "Detects Twig environment internals and source or _self expressions", "", {"body", "query"}, R"re((?i)_self\.env|\{\{[^}]*\b_self\b|\{\{[^}]*\bsource\s*\(|registerUndefinedFilterCallback|\bgetFilter\s*\(|\{\{[^}]*\|\s*(?:filter|map|sort|reduce)\s*\(\s*['"](?:system|exec|passthru))re"},
    {"velnor.ssti.velocity", "SSTI-Velocity", "ssti", 9, "Detects Velocity set directives with Java reflection, Runtime.getRuntime().exec, Class.forName", "", {"body", "query"}, R"re((?i)#set\s*\(\s*\$\w+\s*=[^)]*(?:getClass|forName|getRuntime|class\.)|Runtime\.getRuntime\s*\(\s*\)\.exec|Class\.forName\s*\()re"},
    {"velnor.ssti.mako", "SSTI-Mako", "ssti", 9, "Detects Mako template constructs (inherit, import os, page extends)", "", {"body", "query"}, R"re((?i)<%\s*(?:inherit|namespace|page)\b|<%!?\s*import\s+os\b|\$\{[^}]*__import__|<%page\s+extends)re"},
    {"velnor.deserialize.python", "Deserialize-Python", "deserialization", 8, "Detects pickle and marshal loads calls, reduce hooks, base64 pickle magic, yaml.load with a Loader", "", {"body", "query"}, R"re((?i)\b(?:c?pickle|_pickle|dill|marshal)\.loads?\s*\(|__reduce(?:_ex)?__|\bgASV|\byaml\.load\s*\([^)]*Loader\b|\byaml\.unsafe_load\s*\()re"},
    {"velnor.deserialize.dotnet", "Deserialize-.NET", "deserialization", 8, "Detects .NET serialisation magic, formatters and gadget classes", "", {"body", "query"}, R"re((?i)AAEAAAD/////|TypeConfuseDelegate|ObjectDataProvider|BinaryFormatter|LosFormatter|ObjectStateFormatter|SoapFormatter|NetDataContractSerializer|TextFormattingRunProperties|WindowsIdentity|System\.Data\.Services\.Internal\.ExpandedWrapper|__type"\s*:\s*"System\.)re"},
    {"velnor.webshell.generic", "Webshell-Generic", "webshell", 8, "Detects known web-shell names and reverse-shell command lines", "", {"body", "query"}, R"re((?i)\b(?:c99|r57|b374k|wso|weevely|c100|alfa|indoxploit|p0wny)(?:shell)?\.(?:php|asp|aspx|jsp)\b|\b(?:bash|sh)\s+-i\s*>&?\s*/dev/tcp/|/dev/tcp/\d{1,3}\.|\bnc(?:at)?\s+(?:-\w+\s+)*-e\s+/bin/|\bmkfifo\s+/tmp/|\bsocat\s+(?:exec|tcp))re"},
    {"velnor.rce.php_functions", "RCE-PHP-Functions", "rce", 8, "Detects PHP callback functions handed a command-execution function", "", {"body", "query"}, R"re((?i)\b(?:call_user_func(?:_array)?|array_map|array_filter|array_walk|usort|uasort|uksort|register_shutdown_function|register_tick_function|iterator_apply)\s*\(\s*['"]?(?:system|exec|passthru|shell_exec|popen|proc_open|assert|pcntl_exec)\b)re"},
    {"velnor.lfi.windows", "LFI-Windows", "lfi", 7, "Detects Windows system paths, environment-variable paths, UNC paths and ..\\", "", {"body", "query"}, R"re((?i)\b[a-z]:\\{1,2}(?:windows|winnt|inetpub|boot\.ini|users\\{1,2}|program files|system32)|%(?:systemroot|windir|userprofile|appdata|comspec)%|(?:^|[\s="'])\\{2,4}[a-z0-9._-]+\\{1,2}[a-z0-9$]|\.\.\\)re"},
    {"velnor.ldap.injection", "LDAP-Injection", "sqli", 7, "Detects LDAP filter-breaking sequences and wildcard filters", "", {"body", "query"}, R"re((?i)\*\s*\)\s*\(|\)\s*\(\s*[|&!]\s*\(?|\(\s*[|&]\s*\(\s*[a-z][\w-]*\s*=\s*\*|\(\s*[a-z][\w-]*\s*=\s*\*\s*\)\s*\))re"},
    {"velnor.xpath.injection", "XPath-Injection", "sqli", 6, "Detects XPath functions over // paths and quoted tautologies", "", {"body", "query"}, R"re((?i)\b(?:count|name|string-length|substring|contains|starts-with|normalize-space|local-name|string)\s*\(\s*//|'\s*or\s+'[^']*'\s*=\s*'|\]\s*\|\s*//|//\*\[)re"},
    {"velnor.rce.shellshock", "RCE-Shellshock", "rce", 10, "Detects a bash function definition () { ...; }; followed by a command (case-sensitive)", "", {"headers", "body"}, R"re(\(\s*\)\s*\{[^}]*;\s*\}\s*;\s*\S)re"},
    {"velnor.rce.windows_cmd", "RCE-Windows-Cmd", "rce", 9, "Detects cmd.exe, PowerShell, mshta, wscript, cscript, regsvr32 and bitsadmin abuse", "", {"body", "query"}, R"re((?i)\bcmd(?:\.exe)?\s+/[ck]\b|\bpowershell(?:\.exe)?\s+-(?:e|ec|enc|encodedcommand|nop|noprofile|w|windowstyle|c|command|exec|executionpolicy|ep)\b|\bIEX\s*\(|Invoke-Expression|\b(?:mshta|wscript|cscript)(?:\.exe)?\s+\S|\bregsvr32(?:\.exe)?\s+/|\bbitsadmin(?:\.exe)?\s+/)re"},
    {"velnor.rce.python_eval", "RCE-Python-Eval", "rce", 9, "Detects __import__ of process modules, compile( in exec mode, subprocess calls with shell=True", "", {"body", "query"}, R"re((?i)__import__\s*\(\s*['"](?:os|subprocess|sys|pty|socket|commands|builtins)['"]|\bcompile\s*\([^)]*['"]exec['"]|\bsubprocess\.\w+\s*\([^)]*shell\s*=\s*True|\bos\.(?:system|popen|exec[lv]p?e?)\s*\()re"},
    {"velnor.lfi.php_filter_chain", "LFI-PHP-Filter-Chain", "lfi", 8, "Detects php://filter chains with conversion filters or resource=", "", {"body", "query"}, R"re((?i)php://filter/(?:[^\s]*?(?:convert\.|string\.|zlib\.|read=|resource=)))re"},
    {"velnor.ssti.ognl", "SSTI-OGNL", "ssti", 9, "Detects OGNL %{ } or ${ } expressions reaching Java runtime classes", "", {"body", "query"}, R"re((?i)[%$]\{[^}]*(?:@java\.lang\.|#_memberAccess|#context\[|@ognl\.|ognl\.OgnlContext|java\.lang\.Runtime|ProcessBuilder|#application|#request\.|#parameters))re"},
    {"velnor.ssti.el", "SSTI-EL", "ssti", 8, "Detects JSF and Spring expression-language scopes and Java runtime access", "", {"body", "query"}, R"re((?i)[#$]\{[^}]*(?:facesContext|applicationScope|sessionScope|requestScope|pageContext|initParam|T\s*\(\s*java\.lang|java\.lang\.Runtime|getClass\s*\(\s*\)|\.forName\s*\())re"},
    {"velnor.deserialize.php_object", "Deserialize-PHP-Object", "deserialization", 9, "Detects a serialised PHP object holding a magic method name or property record", "", {"body", "query"}, R"re((?i)O:\d+:"[^"]+":\d+:\{[^}]*(?:__destruct|__wakeup|__tostring|__call|__get|__set|[sSi]:\d+:"?[^"]*"?;))re"},
    {"velnor.deserialize.prototype_pollution", "Deserialize-Prototype-Pollution", "deserialization", 9, "Detects __proto__ and constructor.prototype in JSON keys, assignments and merge functions", "", {"body", "query"}, R"re((?i)__proto__["']?\s*[:=\[.\]]|constructor\s*(?:\.|\[\s*["']?)\s*prototype|\b(?:merge|extend|defaultsDeep|assign|mergeWith|set)\s*\([^)]*__proto__)re"},
    {"velnor.auth.jwt_kid_injection", "Auth-JWT-Kid-Injection", "auth", 9, "Detects a JWT kid value holding traversal, SQL or a NUL escape", "", {"headers", "body", "query"}, R"re((?i)"kid"\s*:\s*"[^"]*(?:\.\./|\.\.\\|'|\x00|--|\bunion\b|\bselect\b|\|))re"},
    {"velnor.auth.jwt_jku_x5u", "Auth-JWT-JKU-X5U", "auth", 8, "Detects JWT key-URL headers (jku, x5u, x5c) holding URLs, embedded jwk keys", "", {"headers", "body", "query"}, R"re((?i)"(?:jku|x5u)"\s*:\s*"(?:[a-z][a-z0-9+.-]*:)?//|"x5c"\s*:\s*\[|"jwk"\s*:\s*\{)re"},
    {"velnor.protocol.webdav", "Protocol-WebDAV", "protocol", 7, "Detects a WebDAV method as the whole method", "", {"method"}, R"re((?i)^(PROPFIND|PROPPATCH|MKCOL|COPY|MOVE|LOCK|UNLOCK|REPORT|VERSION-CONTROL|CHECKIN|CHECKOUT|UNCHECKOUT|MKWORKSPACE|BASELINE-CONTROL|UPDATE|LABEL|MERGE)$)re"},
    {"velnor.ssti.nodejs", "SSTI-NodeJS", "ssti", 9, "Detects Node.js template payloads reaching process or child_process", "", {"body", "query"}, R"re((?i)(?:\{\{|<%=?|#\{|\$\{)[^}%]*(?:process\.(?:mainModule|binding|env|exit|kill)|child_process|require\s*\(\s*['"](?:child_process|fs|net|vm)['"]))re"},
    {"velnor.rce.obfuscated", "RCE-Obfuscated", "rce", 9, "Detects a shell separator followed by a command with inserted quotes, /bin/sh, $( ), nc -e, whoami or id", "", {"body", "query"}, R"re((?i)(?:;|\|\||&&|\||`|\$\()\s*(?:[a-z]*(?:''|"")[a-z]+|[a-z]+(?:['"\\][a-z]+){2,}\b|(?:/usr)?/bin/(?:ba|da|z|k|c|tc)?sh\b|\$\(|nc(?:at)?\s+(?:-[a-z]+\s+)*-e\b|whoami\b|id\b))re"},
    {"velnor.graphql.probe", "GraphQL-Probe-DoS", "anomaly", 6, "Detects GraphQL introspection or deeply nested alias calls", "log", {"body", "query"}, R"re((?i)(?:__schema\s*\{|__type\s*\(|\b[a-zA-Z0-9_]+\s*:\s*[a-zA-Z0-9_]+\s*\(.*?\){5,}))re"},
    {"velnor.esi.injection", "ESI-Injection", "xss", 8, "Detects an ESI include, inline, vars or remove tag", "", {"body", "query", "headers"}, R"re((?i)<esi:(?:include|inline|vars|remove)\b)re"},
    {"velnor.auth.host_poisoning", "Host-Header-Poisoning", "auth", 7, "Detects a dotted IPv4 address, 169.254, localhost or a public loopback name after a scheme or separator", "", {"headers"}, R"re((?i)^(?:X-Forwarded-Host|X-Original-URL):\s*(?:[a-z][a-z0-9+.-]*://)?(?:[^/\s]*[@,\s])?(?:\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|169\.254|localhost\b|(?:[a-z0-9-]+\.)*(?:localtest\.me|lvh\.me|vcap\.me|lacolhost\.com|nip\.io|sslip\.io|xip\.io)\b))re"},
    {"velnor.ssrf.obfuscated_ip", "SSRF-Obfuscated-IP", "ssrf", 9, "Detects the decimal, hexadecimal, octal and IPv4-mapped forms of the loopback and metadata addresses", "", {"body", "query", "headers"}, R"re((?i)(?:2130706433|2852039166|0x7f000001|017700000001|\[::ffff:127\.0\.0\.1\]|\[::ffff:169\.254\.169\.254\]))re"},
    {"velnor.api.mass_assignment", "REST-Mass-Assignment", "anomaly", 7, "Detects privilege keys in JSON set to a true or administrative value", "log", {"body"}, R"re((?i)"(?:is_admin|is_superuser|user_role|account_type|permissions)"\s*:\s*(?:true|1|"admin"|"superuser"|"root"|\["\*"\]))re"},
    {"velnor.protocol.path_traversal_bypass", "Path-Traversal-Bypass", "lfi", 8, "Detects traversal with matrix parameters, encoded dots or doubled slashes", "", {"url", "query"}, R"re((?i)\.\.;|/;[^/]*/\.\.|\.\./{2,}|/{2,}\.\./|(?:%2e|%u002e|\x{FFFD}){2}[/\\]|\.\.(?:%2f|%5c|%u2215|%c0%af))re"},
    {"velnor.deserialize.polymorphic_json", "Deserialize-Polymorphic-JSON", "deserialization", 9, "Detects an @type key naming a Java gadget class", "", {"body", "query"}, R"re((?i)"@type"\s*:\s*"(?:com\.sun\.|org\.apache\.|java\.|javax\.|com\.mchange\.|org\.springframework\.|com\.alibaba\.|ch\.qos\.logback|oracle\.jdbc|br\.com\.anteros|org\.hibernate\.))re"},
    {"velnor.deserialize.yaml", "Deserialize-YAML", "deserialization", 9, "Detects YAML object-construction tags (python, ruby)", "", {"body", "query"}, R"re((?i)!!python/(?:object|name|module|apply)|!ruby/(?:object|hash|struct|marshal)|!!javax?\.|!!com\.sun\.)re"},
    {"velnor.deserialize.query_prototype_pollution", "Query-Prototype-Pollution", "deserialization", 8, "Detects __proto__ or constructor[prototype in query keys", "", {"query"}, R"re((?i)__proto__|constructor\s*\[\s*prototype)re"},
    {"velnor.xss.csti_framework", "CSTI-Framework-Template", "xss", 8, "Detects {{ with constructor.constructor, $eval, _openBlock or [].class", "", {"body", "query"}, R"re((?i)\{\{[^}]*(?:constructor\.constructor|\$eval|_openBlock|\[\]\.class|\$on\.constructor))re"},
    {"velnor.upload.dangerous_extension", "Upload-Dangerous-Extension", "webshell", 8, "Detects an upload filename with a server-executable extension", "", {"body", "headers"}, R"re((?i)filename\s*=\s*["']?[^"';\r\n]*\.(?:php\d?|phtml|phar|pht|asp|aspx|ascx|ashx|asmx|cer|jsp|jspx|cgi|pl|py|sh|exe|dll|bat|cmd|com|war|htaccess)(?:["';\s]|$))re"},
    {"velnor.scanner.infra_devops", "Infra-DevOps-Probing", "scanner", 6, "Detects container-API paths and infrastructure files (docker-compose, Dockerfile, Jenkinsfile, kubeconfig, terraform.tfstate)", "", {"url", "query"}, R"re((?i)/(?:v\d+\.\d+/)?containers/(?:json|create)|/docker\.sock|docker-compose\.ya?ml|\bDockerfile\b|\bJenkinsfile\b|\bkubeconfig\b|\.kube/config|terraform\.tfstate|/\.docker/config\.json)re"},
    {"velnor.protocol.method_abuse", "Protocol-Method-Abuse", "protocol", 7, "Detects TRACE, CONNECT, DEBUG, PURGE or BAN as the whole method (case-sensitive)", "", {"method"}, R"re(^(TRACE|CONNECT|DEBUG|PURGE|BAN)$)re"},
    {"velnor.sqli.nosql_advanced", "NoSQL-Search-Script-Injection", "sqli", 9, "Detects search-engine script objects, SLAVEOF, CONFIG SET dir, graph DETACH DELETE", "", {"body", "query"}, R"re((?i)"script"\s*:\s*\{[^}]*"(?:source|inline|lang)"|\bSLAVEOF\s+\S|\bREPLICAOF\s+\S|\bCONFIG\s+SET\s+(?:dir|dbfilename)\b|\bDETACH\s+DELETE\b|\bMODULE\s+LOAD\s+/)re"},
    {"velnor.xxe.parameter_entity", "XXE-Parameter-Entity", "xxe", 9, "Detects parameter entities and DOCTYPE internal subsets declaring entities", "", {"body", "query"}, R"re((?i)<!ENTITY\s+%\s*[\w.:-]+|%[\w.:-]+;\s*\]|<!DOCTYPE\s+[\w.:-]+\s*\[\s*<!ENTITY)re"},
    {"velnor.anomaly.oast_callback", "OAST-Callback", "anomaly", 8, "Detects host names under well-known out-of-band interaction services", "", {"body", "query", "headers"}, R"re((?i)(?:^|[^a-z0-9-])(?:[a-z0-9-]+\.)*(?:burpcollaborator\.net|oastify\.com|interact\.sh|interactsh\.com|oast\.(?:pro|live|site|online|fun|me)|dnslog\.cn|ceye\.io|requestbin\.(?:net|com)|canarytokens\.(?:com|org)|pipedream\.net|xss\.ht|webhook\.site|bxss\.me|dnslog\.link)(?:$|[^a-z0-9-]))re"},
    {"velnor.auth.jwt_alg_confusion", "JWT-AlgConfusion", "auth", 8, "Detects the encoded JWT headers that declare HS256, HS384 or HS512", "", {"headers", "body", "query"}, R"re(eyJhbGciOiJIUzI1NiJ9|eyJhbGciOiJIUzM4NCJ9|eyJhbGciOiJIUzUxMiJ9)re"},
    {"velnor.rce.php_cgi_arg_injection", "PHP-CGI-Arg-Injection", "rce", 9, "Detects -d with a PHP ini setting (allow_url_include, auto_prepend_file, open_basedir, safe_mode, disable_functions)", "", {"url", "query", "body"}, R"re((?i)(?:^|[^a-z0-9])-d\s*(?:allow_url_include|auto_prepend_file|auto_append_file|open_basedir|safe_mode|disable_functions))re"},
    {"velnor.rce.spring_cloud_function_spel", "Spring-Cloud-Function-SpEL", "rce", 9, "Detects SpEL type references to Java runtime classes, ProcessBuilder, exec(, Class.forName(", "", {"headers", "body", "query"}, R"re((?i)T\s*\(\s*java\.lang\.(?:Runtime|ProcessBuilder|System|Class|Thread)|new\s+java\.lang\.ProcessBuilder|\bProcessBuilder\s*\(|getRuntime\s*\(\s*\)\s*\.\s*exec\s*\(|\)\s*\.\s*exec\s*\(\s*['"]|\bClass\.forName\s*\()re"},
    {"velnor.smuggling.websocket_upgrade", "WebSocket-Upgrade-Smuggling", "smuggling", 7, "Detects a WebSocket key that is not 24 base64 characters or a version other than 13", "", {"headers"}, R"re((?i)Sec-WebSocket-Key\s*:\s*(?:[A-Za-z0-9+/=]{0,23}$|[A-Za-z0-9+/=]{25,}|[A-Za-z0-9+/=]*[^A-Za-z0-9+/=\s])|Sec-WebSocket-Version\s*:\s*(?:1$|0$|[2-9]$|1[0-2]$|1[4-9]$|[2-9][0-9]$|[1-9]\d{2,}$|13\.\S|13\s\S|13[^\s13].|13\s$|.*\s\s|.*[^0-9\s]))re"},
    {"velnor.smuggling.h2_preface", "H2-Preface", "smuggling", 6, "Detects the HTTP/2 connection preface", "", {"body", "query", "url", "headers"}, R"re(PRI \* HTTP/2\.0(?:\r?\n){2}SM)re"},
    {"velnor.smuggling.h2c_upgrade", "H2C-Upgrade", "smuggling", 7, "Detects Upgrade, colon, h2c", "", {"headers"}, R"re((?i)Upgrade\s*:\s*h2c\b)re"},
    {"velnor.smuggling.http2_settings", "HTTP2-Settings-Header", "smuggling", 7, "Detects HTTP2-Settings followed by a colon", "", {"headers"}, R"re((?i)HTTP2-Settings\s*:)re"},
    {"velnor.smuggling.h2_pseudo_header", "H2-PseudoHeader", "smuggling", 7, "Detects an HTTP/2 pseudo-header at the start of a line", "", {"body", "query"}, R"re((?:\r?\n|^)\s*:(?:method|path|authority|scheme)\s*:)re"},
    {"velnor.auth.bola_cross_tenant", "BOLA-CrossTenant", "auth", 8, "Detects no pattern; never matches in the rule walk", "log", {"url", "headers"}, nullptr},
    {"velnor.auth.mass_assignment.password_hash", "MassAssignment-PasswordHash", "auth", 6, "Detects the JSON key \"password_hash\"", "log", {"body"}, R"re("password_hash"\s*:)re"},
    {"velnor.auth.mass_assignment.csrf_token", "MassAssignment-CSRFToken", "auth", 6, "Detects the JSON key \"csrf_token\"", "log", {"body"}, R"re("csrf_token"\s*:)re"},
    {"velnor.auth.mass_assignment.supervisor_pin_hash", "MassAssignment-SupervisorPINHash", "auth", 6, "Detects the JSON key \"supervisor_pin_hash\"", "log", {"body"}, R"re("supervisor_pin_hash"\s*:)re"},
    {"velnor.auth.mass_assignment.mfa_secret", "MassAssignment-MFASecret", "auth", 6, "Detects the JSON key \"mfa_secret\"", "log", {"body"}, R"re("mfa_secret"\s*:)re"},
    {"velnor.auth.mass_assignment.server_timestamps", "MassAssignment-ServerTimestamps", "auth", 5, "Detects the JSON keys \"created_at\", \"updated_at\", \"last_login\"", "log", {"body"}, R"re("(?:created_at|updated_at|last_login)"\s*:)re"},
};

// Converts the table to rules in one pass, keeping the table's order because that is the order of
// evaluation. The result is all or nothing: either the full list comes back or the process ends at
// the first pattern that RE2 refuses. Compiling the patterns is the costly part, which is why
// BaselineRules runs this once and keeps the result.
std::vector<Rule> BuildBaseline() {
  std::vector<Rule> rules;
  // The size comes from the array itself, so adding or removing a row needs no count to be
  // updated, and the vector does not reallocate while it is filled.
  rules.reserve(std::size(kBuiltinRows));
  // Taken by reference because the rows are only read; the strings are copied from the literals
  // into the Rule below.
  for (const BuiltinRow& row : kBuiltinRows) {
    // A new Rule for each row, so the field list starts empty and nothing carries over from the
    // row before. Members of Rule that are not assigned below keep their defaults.
    Rule r;
    // The texts go in as they stand, neither trimmed nor lowercased. Rules may also reach the
    // functions below with stray spaces or capitals, so those functions do their own trimming and
    // case folding and do not count on this step.
    r.id = row.id;
    r.name = row.name;
    r.category = row.category;
    r.description = row.description;
    r.severity = row.severity;
    r.action = row.action;
    // Each literal becomes a string of the rule's own. For velnor.sqli.drop_table this gives two
    // fields, body and then query. The names are not checked here, so a row has to spell them
    // exactly as the code that picks the request parts does.
    for (const char* f : row.fields) r.fields.emplace_back(f);
    // A row without a pattern still becomes a rule, with its id, category and action in the list,
    // but its pattern member is left at its default. The row velnor.auth.bola_cross_tenant takes
    // this path; cross-tenant access is detected by the check declared in bola.h, not by a regular
    // expression.
    if (row.pattern != nullptr) {
      // Compiled with RE2's default options, on which the patterns depend: matching is
      // case-sensitive unless a pattern starts with (?i), a dot does not match a newline, ^ and $
      // stand for the ends of the whole text and not of a line, and pattern and text are read as
      // UTF-8, so \x{FFFD} names a code point and not a byte. The shared pointer is needed because
      // an RE2 cannot be copied while a Rule can: copies of a rule share one compiled pattern.
      auto re = std::make_shared<RE2>(row.pattern);
      // The RE2 constructor does not throw on a bad pattern; it yields an object whose ok() is
      // false and which matches nothing. Without this test a mistyped rule would sit in the list
      // and silently never fire. RE2 has no lookahead, lookbehind or backreferences and refuses
      // repeat counts above 1000, so a pattern brought over from another engine can end up here.
      if (!re->ok()) {
        // A built-in pattern that does not compile is a programming error.
        std::fprintf(stderr, "fatal programming error: waf rule %s: %s\n", row.id, re->error().c_str());
        // Ends the process instead of dropping the rule, so a broken table cannot go into service
        // with one rule fewer. As the list is built on demand, this happens at the first call of
        // BaselineRules, not at program load. The message is written beforehand because abort runs
        // no destructors or exit handlers.
        std::abort();
      }
      // Reached only after ok() has passed, so a pattern set here is known to have compiled. Code
      // that walks the rules has to allow for the other case, a rule whose pattern was never set,
      // before it tries to match.
      r.pattern = std::move(re);
    }
    // Moved because r is not used again and would otherwise have its strings and field list
    // copied. Appending in loop order is what makes a rule's position in the vector equal to its
    // row's position in the table.
    rules.push_back(std::move(r));
  }
  return rules;
}

}  // namespace

// Returns a fresh copy of the built-in rules in table order. The caller owns the vector and may
// reorder it, change actions or append further rules without affecting later calls. A call copies
// the strings and field lists of the whole table, so it suits setup and reloads better than the
// handling of a single request; the compiled patterns are not built again.
std::vector<Rule> BaselineRules() {
  // A function-local static is initialised once even when several threads arrive together: one
  // runs BuildBaseline and the others wait for it. The vector is allocated with new and
  // deliberately never deleted, so no destructor runs at exit and threads still working during
  // shutdown can go on calling this function.
  static const std::vector<Rule>* baseline = new std::vector<Rule>(BuildBaseline());
  // The return type is a value, so this copies the list. Returning a reference instead would hand
  // all callers the same vector and tie them to its one set of actions and severities.
  return *baseline;
}

// Reduces an action written by hand to one of four spellings: log, skip, challenge or block. Case
// and surrounding spaces do not matter, so " Log " gives "log", while "deny", "logs" and an empty
// string all give "block". Callers can compare the result directly and need no branch for an
// unknown value. The function does not report that it replaced something, so a caller that wants
// to warn about a typo has to compare for itself.
std::string NormalizeAction(std::string_view action) {
  // Trimmed and lowercased into a string of its own, so the comparisons below can be exact and the
  // value returned is the canonical spelling, not the caller's. Lowercasing covers ASCII letters,
  // which is enough for the accepted words.
  std::string a = AsciiLower(TrimSpace(action));
  // The whole word has to match; a longer word that merely starts with one of these is not
  // accepted. A new action must be added here, or it will be turned into "block" on its way
  // through.
  if (a == "log" || a == "skip" || a == "challenge") return a;
  // Both the word "block" itself and anything unrecognised end here. A misspelt "log" therefore
  // makes a rule stricter, which shows up as refused requests, where the opposite default would
  // quietly turn a blocking rule into one that does nothing.
  return "block";
}

namespace {
// Shared by the three category predicates at the end of the file. The rule's side is trimmed and
// compared without regard to ASCII case, so " SSRF " equals "ssrf", but the whole word must agree.
// The want argument is not trimmed and should be passed as a bare word. An empty category matches
// none of the three words used below.
bool CategoryIs(const Rule& rule, std::string_view want) { return EqualFoldAscii(TrimSpace(rule.category), want); }
}  // namespace

// Decides whether a rule is of the kind whose hits should be passed on to the firewall: one
// particular id, or the category abuse or scanner. Severity and action play no part.
// velnor.scanner.paths with severity 6 qualifies, while velnor.rce.log4shell with severity 10 does
// not. The function just answers the question; acting on it is left to the caller.
bool ShouldEscalateRuleToFirewall(const Rule& rule) {
  // Tested before the category so that this one rule qualifies whatever category it carries. The
  // id is written with hyphens, whereas the ids in the table above use dots, and no row there has
  // it: it can only match a rule that was made elsewhere. Changing the spelling on one side alone
  // would drop that rule back to the category test.
  if (EqualFoldAscii(TrimSpace(rule.id), "velnor-auth-abuse-pressure")) return true;
  // Lowercased into a string once because it is compared with two words; CategoryIs would trim and
  // fold the category again for the second.
  std::string c = AsciiLower(TrimSpace(rule.category));
  // No built-in row has the category abuse, so among the built-in rules the scanner rows are the
  // ones that qualify. Related categories stay out: velnor.recon.paths (recon) and
  // velnor.bot.user_agent (bot) both give false, so filing a new probing rule under scanner or
  // under recon decides its answer here.
  return c == "abuse" || c == "scanner";
}

bool IsSSRFCategory(const Rule& rule) { return CategoryIs(rule, "ssrf"); }
// True for the rows filed under smuggling, among them the HTTP/2 and WebSocket upgrade ones.
// velnor.anomaly.crlf gives false although it too looks for an injected header line, because its
// category is anomaly.
bool IsSmugglingCategory(const Rule& rule) { return CategoryIs(rule, "smuggling"); }
// Covers more than token checks: velnor.auth.host_poisoning, the cross-tenant row and the
// velnor.auth.mass_assignment rows are filed under auth as well. The similar
// velnor.api.mass_assignment is filed under anomaly and gives false, so code that treats auth
// rules specially will not see it.
bool IsAuthCategory(const Rule& rule) { return CategoryIs(rule, "auth"); }

}  // namespace velnor::waf
