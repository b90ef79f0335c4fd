#include "engine/filter.h"

#include "engine/error.h"
#include "engine/sqltext.h"
#include "win/utf.h"

namespace talmo::ado::engine {

namespace {

using Node = Filter::Node;
using Op = Filter::Op;

[[noreturn]] void bad(std::u16string_view text) {
    fail(adoError(adErrInvalidArgument),
         std::u16string(msg::kInvalidArgument) + u" (filter: " + std::u16string(text) + u")");
}

class Parser {
  public:
    explicit Parser(std::u16string_view s) : s_(s) {}

    std::unique_ptr<Node> parse() {
        auto n = orExpr();
        skip();
        if (i_ != s_.size()) bad(s_);
        return n;
    }

  private:
    std::u16string_view s_;
    std::size_t i_ = 0;

    void skip() {
        while (i_ < s_.size() &&
               (s_[i_] == u' ' || s_[i_] == u'\t' || s_[i_] == u'\r' || s_[i_] == u'\n'))
            ++i_;
    }
    bool keyword(std::u16string_view w) {
        skip();
        if (i_ + w.size() > s_.size()) return false;
        if (!equalNoCase(s_.substr(i_, w.size()), w)) return false;
        std::size_t e = i_ + w.size();
        if (e < s_.size()) {
            char16_t c = s_[e];
            if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                c == u'_')
                return false;
        }
        i_ = e;
        return true;
    }

    std::unique_ptr<Node> orExpr() {
        auto l = andExpr();
        while (keyword(u"OR")) {
            auto n = std::make_unique<Node>();
            n->kind = Node::Or;
            n->left = std::move(l);
            n->right = andExpr();
            l = std::move(n);
        }
        return l;
    }
    std::unique_ptr<Node> andExpr() {
        auto l = primary();
        while (keyword(u"AND")) {
            auto n = std::make_unique<Node>();
            n->kind = Node::And;
            n->left = std::move(l);
            n->right = primary();
            l = std::move(n);
        }
        return l;
    }
    std::unique_ptr<Node> primary() {
        skip();
        if (i_ < s_.size() && s_[i_] == u'(') {
            ++i_;
            auto n = orExpr();
            skip();
            if (i_ >= s_.size() || s_[i_] != u')') bad(s_);
            ++i_;
            return n;
        }
        auto n = std::make_unique<Node>();
        n->kind = Node::Cmp;
        n->field = name();
        skip();
        if (keyword(u"LIKE")) {
            n->op = Op::Like;
        } else if (keyword(u"IS")) {
            bool neg = keyword(u"NOT");
            if (!keyword(u"NULL")) bad(s_);
            n->op = neg ? Op::NotNull : Op::IsNull;
            return n;
        } else {
            n->op = oper();
        }
        n->value = value();
        if (n->value.isNull()) {
            if (n->op == Op::Eq) {
                n->op = Op::IsNull;
            } else if (n->op == Op::Ne) {
                n->op = Op::NotNull;
            } else {
                bad(s_);
            }
        }
        return n;
    }
    std::u16string name() {
        skip();
        std::u16string r;
        if (i_ < s_.size() && s_[i_] == u'[') {
            std::size_t e = s_.find(u']', i_);
            if (e == std::u16string_view::npos) bad(s_);
            r = std::u16string(s_.substr(i_ + 1, e - i_ - 1));
            i_ = e + 1;
        } else {
            std::size_t b = i_;
            while (i_ < s_.size()) {
                char16_t c = s_[i_];
                if (c == u' ' || c == u'\t' || c == u'=' || c == u'<' || c == u'>' || c == u'(' ||
                    c == u')' || c == u'\'' || c == u'#')
                    break;
                ++i_;
            }
            r = std::u16string(s_.substr(b, i_ - b));
        }
        // "Table.Field": the recordset knows its fields by their own names.
        std::size_t dot = r.rfind(u'.');
        if (dot != std::u16string::npos) r = r.substr(dot + 1);
        if (r.empty()) bad(s_);
        return r;
    }
    Op oper() {
        skip();
        auto at = [&](std::u16string_view o) {
            if (s_.substr(i_, o.size()) == o) {
                i_ += o.size();
                return true;
            }
            return false;
        };
        if (at(u"<>") || at(u"!=")) return Op::Ne;
        if (at(u"<=")) return Op::Le;
        if (at(u">=")) return Op::Ge;
        if (at(u"=")) return Op::Eq;
        if (at(u"<")) return Op::Lt;
        if (at(u">")) return Op::Gt;
        bad(s_);
    }
    Value value() {
        skip();
        if (i_ >= s_.size()) bad(s_);
        char16_t c = s_[i_];
        if (c == u'\'' || c == u'"') {
            std::u16string v;
            ++i_;
            while (true) {
                if (i_ >= s_.size()) bad(s_);
                if (s_[i_] == c) {
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == c) {
                        v.push_back(c);
                        i_ += 2;
                        continue;
                    }
                    ++i_;
                    break;
                }
                v.push_back(s_[i_++]);
            }
            return Value::text(std::move(v));
        }
        if (c == u'#') {
            std::size_t e = s_.find(u'#', i_ + 1);
            if (e == std::u16string_view::npos) bad(s_);
            double d = 0;
            if (!parseDateText(s_.substr(i_ + 1, e - i_ - 1), d)) bad(s_);
            i_ = e + 1;
            return Value::real(d);
        }
        if (keyword(u"NULL")) return Value::null();
        std::size_t b = i_;
        while (i_ < s_.size() && s_[i_] != u' ' && s_[i_] != u')' && s_[i_] != u'\t')
            ++i_;
        Value v;
        if (!parseNumber(s_.substr(b, i_ - b), v)) bad(s_);
        return v;
    }
};

bool likeAt(std::u16string_view t, std::size_t ti, std::u16string_view p, std::size_t pi) {
    while (pi < p.size()) {
        char16_t c = p[pi];
        if (c == u'%' || c == u'*') {
            while (pi < p.size() && (p[pi] == u'%' || p[pi] == u'*'))
                ++pi;
            if (pi == p.size()) return true;
            for (std::size_t k = ti; k <= t.size(); ++k) {
                if (likeAt(t, k, p, pi)) return true;
            }
            return false;
        }
        if (ti >= t.size()) return false;
        if (c != u'_' && c != u'?' &&
            foldChar(static_cast<char32_t>(c)) != foldChar(static_cast<char32_t>(t[ti]))) {
            return false;
        }
        ++ti;
        ++pi;
    }
    return ti == t.size();
}

bool compare(const Value& field, DataTypeEnum type, Op op, const Value& v) {
    if (op == Op::IsNull) return field.isNull();
    if (op == Op::NotNull) return !field.isNull();
    if (field.isNull()) return false;
    if (op == Op::Like) {
        std::u16string text = field.isText() ? field.asText() : numberText(field);
        return v.isText() && likeMatch(text, v.asText());
    }
    Value rhs = v;
    // The criterion's value takes the field's type: '5' against a number, '2005-01-01' against
    // a date.
    if (field.isNumber() && rhs.isText()) {
        double d = 0;
        Value n;
        if (type == adDate && parseDateText(rhs.asText(), d)) {
            rhs = Value::real(d);
        } else if (parseNumber(rhs.asText(), n)) {
            rhs = n;
        }
    } else if (field.isText() && rhs.isNumber()) {
        rhs = Value::text(numberText(rhs));
    }
    int c = compareValues(field, rhs);
    switch (op) {
        case Op::Eq:
            return c == 0;
        case Op::Ne:
            return c != 0;
        case Op::Lt:
            return c < 0;
        case Op::Le:
            return c <= 0;
        case Op::Gt:
            return c > 0;
        case Op::Ge:
            return c >= 0;
        default:
            return false;
    }
}

bool eval(const Node& n, const Filter::Lookup& lookup) {
    switch (n.kind) {
        case Node::And:
            return eval(*n.left, lookup) && eval(*n.right, lookup);
        case Node::Or:
            return eval(*n.left, lookup) || eval(*n.right, lookup);
        default: {
            DataTypeEnum type = adEmpty;
            const Value* v = lookup(n.field, type);
            if (!v) {
                failAdo(adErrItemNotFound, msg::kItemNotFound);
            }
            return compare(*v, type, n.op, n.value);
        }
    }
}

void sql(const Node& n, const Filter::ColumnName& column, std::vector<Value>& params,
         std::u16string& out) {
    switch (n.kind) {
        case Node::And:
        case Node::Or:
            out += u"(";
            sql(*n.left, column, params, out);
            out += n.kind == Node::And ? u" AND " : u" OR ";
            sql(*n.right, column, params, out);
            out += u")";
            return;
        default:
            break;
    }
    out += quoteName(column(n.field));
    switch (n.op) {
        case Op::IsNull:
            out += u" IS NULL";
            return;
        case Op::NotNull:
            out += u" IS NOT NULL";
            return;
        case Op::Eq:
            out += u" = ?";
            break;
        case Op::Ne:
            out += u" <> ?";
            break;
        case Op::Lt:
            out += u" < ?";
            break;
        case Op::Le:
            out += u" <= ?";
            break;
        case Op::Gt:
            out += u" > ?";
            break;
        case Op::Ge:
            out += u" >= ?";
            break;
        case Op::Like: {
            out += u" LIKE ?";
            std::u16string p = n.value.isText() ? n.value.asText() : u"";
            for (char16_t& c : p) {
                if (c == u'*') c = u'%';
                if (c == u'?') c = u'_';
            }
            params.push_back(Value::text(std::move(p)));
            return;
        }
    }
    params.push_back(n.value);
}

}  // namespace

Filter Filter::parse(std::u16string_view text) {
    Filter f;
    std::u16string_view t = text;
    while (!t.empty() && (t.front() == u' ' || t.front() == u'\t'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == u' ' || t.back() == u'\t'))
        t.remove_suffix(1);
    if (t.empty()) return f;
    f.text_ = std::u16string(text);
    f.root_ = Parser(t).parse();
    return f;
}

bool Filter::matches(const Lookup& lookup) const {
    return !root_ || eval(*root_, lookup);
}

std::u16string Filter::toSql(const ColumnName& column, std::vector<Value>& params) const {
    std::u16string out;
    if (root_) sql(*root_, column, params, out);
    return out;
}

const Filter::Node* Filter::single() const {
    return root_ && root_->kind == Node::Cmp ? root_.get() : nullptr;
}

bool likeMatch(std::u16string_view text, std::u16string_view pattern) {
    return likeAt(text, 0, pattern, 0);
}

}  // namespace talmo::ado::engine
